// The road of one chat message, from the send action to the saved answer.
//
// Phases (request_state.js): idle → "retrieving" (title, context, the user
// message saved, retrieval, routing, the readiness probe) → "generating"
// (only while an answer streams) → idle. A stop moves either busy phase to
// "stopping"; any other failure moves the request to "error" for the time of
// its ending. Every path goes through the one ending, which appends the
// assistant message to the conversation the request was started for, saves
// the whole list, rebuilds the views, hands the timings to diagnostics and
// returns the page to idle. The question is saved before anything is asked of
// a model; the answer is saved once, at the ending. A window closed while a
// request runs ends it there and then (`keepAnswerOnClose`): the answer so
// far is kept as a stop keeps it, with a note that the window was closed,
// and saved within the closing notice's task, before the page goes. While
// an answer streams it is also handed to the window about once a second
// (page_end.js), so an end of the page's process loses at most that second.
import { appState } from './state/app_state.js';
import { conversationStore } from './state/persistence.js';
import { nextTask } from './state/slices.js';
import { controls } from './controls.js';
import { autoResize, showToast } from './dom.js';
import { isFiniteNumber } from './helpers.js';
import { throwIfAborted } from './core/abort.js';
import { buildChatContext } from './core/context_builder.js';
import { RuntimeError, ANSWER_TOO_LONG } from './core/model_client.js';
import { EMPTY_PREVIEWS, conversationTitle, previewText } from './core/conversation_text.js';
import { retrievalAdapter, responseRouter, runtimeFacade } from './chat_services.js';
import {
  finishRequest,
  isActivationRunning,
  isRequestActive,
  renderStatus,
  returnFocusToComposer,
  setRequestPhase,
  startRequest,
} from './request_state.js';
import { markRuntimeAfterError, probeRuntime } from './runtime_probe.js';
import { recordGeneration, recordRuntimeError } from './diagnostics.js';
import {
  CLOSED_LABEL, activeConversation, announceAnswer, finishStreamedRow, followAnswersDrawing, renderConversation,
  renderMessage,
} from './renderers/conversation_view.js';
import { newConversation, renderHistory } from './renderers/history.js';
import { followWhileDrawing, keepColumnEnd, scrollToBottom } from './renderers/column_end.js';
import { updateContextPanel } from './renderers/side_panels.js';
import { createAnswerPainter } from './renderers/answer/answer_painter.js';
import { createStreamingAnswer } from './renderers/markdown.js';
import { closeAutocomplete } from './composer/autocomplete.js';
import { createAnswerKeeper } from './page_end.js';

export const SAVE_FAILED = 'Salvataggio locale non riuscito';
export const UNEXPECTED_FAILURE = 'Errore imprevisto durante la richiesta';
export const STALE_REQUEST = 'Request lifecycle non più valido';
export const FAILURE_TOAST = 'Richiesta non completata. Puoi riprovare.';

// The label of the trace entry that tells why an answer was cut at its length limit.
export const LIMIT_LABEL = '[LIMITE]';
// The note of an answer the server ended at the request's token limit.
export const TOKEN_LIMIT_NOTE = 'Risposta troncata: raggiunto il limite di lunghezza della risposta.';
// The trace entry of an answer that the closing of the window interrupted.
export const CLOSED_NOTE = 'Generazione interrotta dalla chiusura della finestra.';

// A message is at most as long as an answer may be. A longer one is not
// sent and stays in the field for the user to shorten: no local model takes
// in that much, and the page would hold it, saved and drawn, in every
// conversation that shows it.
const MESSAGE_CHAR_LIMIT = 100_000;
export const MESSAGE_TOO_LONG = 'Messaggio non inviato: supera il limite di 100.000 caratteri';

// Pieces that arrive faster than the page reads them come many to one read,
// and handling them one after the other would keep the page from drawing,
// answering a click (Stop) or running anything else. After SLICE_MS of
// handling pieces the loop waits for the next task, so that every waiting
// event runs first.
const SLICE_MS = 8;

/** True when a failure is the user's stop rather than an error. */
export function isStop(failure, signal) {
  return Boolean(signal?.aborted) || failure?.name === 'AbortError' || failure?.code === 'ABORT_ERR';
}

/** The error text of a failure: its message, or the generic text when it has none. */
export function failureText(failure) {
  if (failure && typeof failure === 'object' && typeof failure.message === 'string' && failure.message !== '') {
    return failure.message;
  }
  return UNEXPECTED_FAILURE;
}

/** The failure of a probe that did not find the server ready. */
export function probeFailure(probe) {
  if (probe?.error) return probe.error;
  if (probe?.status === 'loading') return new RuntimeError('RUNTIME_LOADING', 'Il modello è ancora in caricamento');
  return new RuntimeError('RUNTIME_OFFLINE', 'Runtime locale non raggiungibile');
}

// Saves and the ending's rebuild are recorded as user-timing entries, which
// the benchmarks read from the page.
function measureSpan(name, start) {
  try {
    performance.measure(name, { start, end: performance.now() });
  } catch {
    // A page without user timing works all the same.
  }
}

async function timedSave(store, conversations) {
  const start = performance.now();
  try {
    return await store.save(conversations);
  } finally {
    measureSpan('vantor-conversation-save', start);
  }
}

// The "empty state" child of the conversation column, if it is shown. Only
// direct children count: an answer's HTML may carry any class name.
function removeEmptyState() {
  for (const child of [...(controls.conversation?.children ?? [])]) {
    if (child.classList.contains('empty-state')) child.remove();
  }
}

/**
 * The send action and the stop over the given services; the page uses the
 * defaults, tests replace the ones they drive.
 */
export function createSendLifecycle({
  facade = runtimeFacade,
  retrieval = retrievalAdapter,
  router = responseRouter,
  store = conversationStore,
  probe = probeRuntime,
  diagnostics = { recordGeneration, recordRuntimeError },
  painterOptions = {},
  now = Date.now,
  yieldTask = nextTask,
  clock = () => performance.now(),
  keeper = createAnswerKeeper(),
} = {}) {
  const isActive = (conversationId) => appState.activeId === conversationId;
  // The request being sent: { conversation, handle, work }, or null.
  let running = null;

  function showUserMessage(conversation, message) {
    removeEmptyState();
    if (isActive(conversation.id)) renderMessage(message);
    controls.composer.value = '';
    autoResize(controls.composer);
    closeAutocomplete();
    scrollToBottom(controls.chatScroll);
  }

  async function streamAnswer(stream, assistant, handle, work) {
    closeAutocomplete();
    const live = isActive(handle.conversationId)
      ? renderMessage({ ...assistant, status: 'streaming', text: '' }, true)
      : null;
    work.live = live;
    const answer = live ? createStreamingAnswer(live.textContainer) : null;
    // While the answer streams, its sections are drawn as their conversions
    // come back, between the painter's renderings too.
    let streamed = () => {};
    if (live) followWhileDrawing(new Promise((resolve) => { streamed = resolve; }));
    const painter = live
      ? createAnswerPainter(live.textContainer, {
        render: (_element, text) => answer.update(text),
        ...painterOptions,
        // The answer is followed as it grows while the reader stays at the
        // end; one who scrolled away is left where they are.
        onPainted: keepColumnEnd,
      })
      : null;
    let sliceStart = clock();
    try {
      for await (const piece of stream) {
        if (clock() - sliceStart >= SLICE_MS) {
          await yieldTask();
          sliceStart = clock();
        }
        throwIfAborted(handle.signal);
        if (appState.request.requestId !== handle.requestId) throw new Error(STALE_REQUEST);
        if (work.timing.firstTokenAt === null) {
          work.timing.firstTokenAt = now();
          appState.request.firstTokenAt = work.timing.firstTokenAt;
        }
        assistant.text += piece;
        keeper.changed();
        if (painter && isActive(handle.conversationId)) painter.update(assistant.text);
      }
    } finally {
      try {
        painter?.cancel();
        // The whole text received, shown once more in full; the ending keeps
        // this row. A text that arrived faster than it could be shown is
        // caught up one bounded rendering per task.
        if (answer && isActive(handle.conversationId)) {
          for (let round = 0; round <= assistant.text.length && !answer.update(assistant.text, true); round += 1) {
            await yieldTask();
          }
          if (isActive(handle.conversationId)) answer.finish(assistant.text);
        }
      } finally {
        streamed();
      }
    }
  }

  async function runRequest(conversation, text, handle, work) {
    const { signal } = handle;
    const options = {
      signal,
      requestId: handle.requestId,
      conversationId: handle.conversationId,
      onMetrics: work.onMetrics,
      onFinish: (reason) => {
        work.finishReason = reason;
      },
    };

    if (!conversation.messages.some((message) => message.role === 'user')) conversation.title = conversationTitle(text);
    work.context = buildChatContext(conversation, text, appState, { onContextPanel: updateContextPanel });
    const userMessage = { role: 'user', text, runtimeText: work.context.directives.cleanText, timestamp: now() };
    conversation.messages.push(userMessage);
    conversation.updatedAt = now();
    conversation.preview = previewText(text);
    work.asked = true;
    if (!(await timedSave(store, appState.conversations))) throw new Error(SAVE_FAILED);
    // With a long history the save is most of this task: the message is
    // drawn in the next one, so the two never add up in one long task.
    await yieldTask();
    showUserMessage(conversation, userMessage);

    const results = await retrieval.search(work.context, options);
    throwIfAborted(signal);
    const route = await router.prepare(work.context, results, options);
    throwIfAborted(signal);

    const fixed = typeof route.deterministicResponse === 'string' ? route.deterministicResponse : null;
    work.assistant = {
      role: 'assistant',
      text: fixed ?? '',
      trace: route.trace ?? [],
      citation: route.citation ?? null,
      citations: route.citations ?? [],
      contextMeta: work.context.contextMeta,
      timestamp: now(),
      status: fixed !== null ? 'complete' : 'streaming',
    };
    if (fixed !== null) return;

    const mode = facade.getMode();
    if (mode === 'llama' && appState.runtime.status !== 'ready') {
      const found = await probe({ signal, recordDiagnostics: false });
      throwIfAborted(signal);
      if (found?.status !== 'ready') throw probeFailure(found);
    }

    setRequestPhase('generating', handle.requestId);
    // From here on the window holds the answer as far as it came, should
    // the page's process end before the ending stores it.
    keeper.begin(conversation, work.assistant);
    await streamAnswer(facade.stream(work.context, results, options), work.assistant, handle, work);
    throwIfAborted(signal);
    work.assistant.status = 'complete';
    // The server ended the answer at the request's token limit: complete as
    // far as it goes, but cut, and the answer says so wherever it is shown.
    if (work.finishReason === 'length') {
      work.assistant.trace = [...work.assistant.trace, { label: LIMIT_LABEL, value: TOKEN_LIMIT_NOTE }];
    }
    if (mode === 'llama') {
      appState.runtime.status = 'ready';
      renderStatus();
    }
  }

  function failedAnswer(failure, handle, work) {
    const stopped = isStop(failure, handle.signal);
    if (!stopped) {
      work.errorText = failureText(failure);
      console.error('Errore nel ciclo richiesta:', failure);
      diagnostics.recordRuntimeError(failure);
      markRuntimeAfterError(failure);
      setRequestPhase('error', handle.requestId);
      showToast(FAILURE_TOAST);
    }
    const status = stopped ? 'cancelled' : 'error';
    // An answer kept at the window's closing is already final.
    if (work.closed) return;
    if (work.assistant) {
      // An answer cut at its length limit says so in its trace, which is
      // kept with it: the note of an error alone would not tell why.
      if (!stopped && failure?.code === ANSWER_TOO_LONG) {
        work.assistant.trace = [...work.assistant.trace, { label: LIMIT_LABEL, value: failureText(failure) }];
      }
      work.assistant.status = status;
      work.assistant.timestamp = now();
      return;
    }
    work.assistant = emptyAnswer(work, status, stopped ? [] : [{ label: '[ERROR]', value: work.errorText }]);
  }

  // The answer of a request that ended before routing made one.
  function emptyAnswer(work, status, trace) {
    return {
      role: 'assistant',
      text: '',
      trace,
      citation: null,
      citations: [],
      contextMeta: work.context?.contextMeta ?? null,
      timestamp: now(),
      status,
    };
  }

  function appendAnswer(conversation, assistant) {
    assistant.timestamp = now();
    conversation.messages.push(assistant);
    conversation.updatedAt = now();
    conversation.preview = previewText(assistant.text) || EMPTY_PREVIEWS[assistant.status] || EMPTY_PREVIEWS.complete;
  }

  async function endRequest(conversation, handle, work) {
    const { assistant } = work;
    if (!work.closed) appendAnswer(conversation, assistant);
    const saved = await timedSave(store, appState.conversations);
    keeper.end();
    if (!saved && work.errorText === null) work.errorText = SAVE_FAILED;
    await yieldTask();

    const renderStart = performance.now();
    renderHistory();
    if (isActive(conversation.id)) {
      // The streamed row is brought up to date in place; every other row
      // is as a rebuild would make it. The end of a request moves nobody:
      // the column keeps to its end only for a reader who is there.
      if (!finishStreamedRow(work.live, assistant)) renderConversation({ keepPlace: true });
      announceAnswer(assistant);
      followAnswersDrawing();
    }
    measureSpan('vantor-ending-render', renderStart);
    diagnostics.recordGeneration({
      startedAt: handle.startedAt,
      firstTokenAt: work.timing.firstTokenAt,
      completedAt: now(),
      generatedTokens: work.metrics.generatedTokens,
      tokensPerSecond: work.metrics.tokensPerSecond,
    });
    finishRequest(handle.requestId, work.errorText);
    if (isActive(conversation.id)) returnFocusToComposer();
  }

  /** Sends the composer's text as one request; every failure becomes an ending, never a rejection. */
  async function sendMessage() {
    if (isRequestActive()) return;
    const text = controls.composer.value.trim();
    if (text === '') return;
    if (text.length > MESSAGE_CHAR_LIMIT) {
      showToast(MESSAGE_TOO_LONG);
      return;
    }
    if (!activeConversation()) newConversation();
    const conversation = activeConversation();
    if (!conversation) return;
    const handle = startRequest(conversation.id);
    if (!handle) return;

    const metrics = { generatedTokens: null, tokensPerSecond: null };
    const work = {
      context: null,
      assistant: null,
      live: null,
      errorText: null,
      metrics,
      timing: { firstTokenAt: null },
      asked: false,
      finishReason: null,
      closed: false,
      // A later report without a figure keeps the one reported before.
      onMetrics(report) {
        if (isFiniteNumber(report?.generatedTokens)) metrics.generatedTokens = report.generatedTokens;
        if (isFiniteNumber(report?.tokensPerSecond)) metrics.tokensPerSecond = report.tokensPerSecond;
      },
    };
    running = { conversation, handle, work };
    try {
      await runRequest(conversation, text, handle, work);
    } catch (failure) {
      failedAnswer(failure, handle, work);
    }
    try {
      await endRequest(conversation, handle, work);
    } catch (failure) {
      // The ending must always give the page back; a view that fails to
      // rebuild is logged, the request still returns to idle.
      console.error('Errore nel ciclo richiesta:', failure);
      finishRequest(handle.requestId, work.errorText ?? failureText(failure));
    } finally {
      keeper.end();
      if (running?.work === work) running = null;
    }
  }

  /**
   * The window is closing: the running request ends now, as a stop would end
   * it, with a note that the closing interrupted it, and the conversation is
   * written within this task, since the page may not run another. Nothing is
   * done before the question is in the conversation, or twice.
   */
  function keepAnswerOnClose() {
    const current = running;
    if (!current || current.work.closed || !current.work.asked) return;
    const { conversation, handle, work } = current;
    if (appState.request.requestId !== handle.requestId) return;
    // The ending has already appended and saved the answer.
    if (work.assistant && conversation.messages.includes(work.assistant)) return;
    work.closed = true;
    const assistant = work.assistant ?? emptyAnswer(work, 'cancelled', []);
    // A fixed answer is whole already; anything else was cut by the closing.
    if (assistant.status !== 'complete') {
      assistant.status = 'cancelled';
      assistant.trace = [...assistant.trace, { label: CLOSED_LABEL, value: CLOSED_NOTE }];
    }
    work.assistant = assistant;
    appendAnswer(conversation, assistant);
    try {
      store.saveNow(appState.conversations);
    } catch (error) {
      console.error('Errore salvataggio conversazioni:', error);
    }
    handle.controller.abort();
  }

  /** Stops the running request; ignored during the managed activation, when idle and while already stopping. */
  function stopRequest() {
    if (isActivationRunning()) return;
    const { phase, requestId, controller } = appState.request;
    if (phase !== 'retrieving' && phase !== 'generating') return;
    setRequestPhase('stopping', requestId);
    renderStatus();
    controller?.abort();
  }

  return { sendMessage, stopRequest, keepAnswerOnClose };
}

const pageLifecycle = createSendLifecycle();

export const sendMessage = pageLifecycle.sendMessage;
export const stopRequest = pageLifecycle.stopRequest;
export const keepAnswerOnClose = pageLifecycle.keepAnswerOnClose;
