// The page's instances of the chat core: the Retrieval Adapter over the one
// Document Store, the response router, and the development mock installed
// behind the runtime facade. The send lifecycle reaches the core only
// through these.
import { appState } from './state/app_state.js';
import { documentStore } from './documents.js';
import { createRetrievalAdapter } from './core/retrieval.js';
import { createResponseRouter } from './core/response_router.js';
import { runtimeFacade } from './core/model_client.js';
import { createMockRuntime, demoResult } from './core/mock_runtime.js';

runtimeFacade.setMockRuntime(createMockRuntime({ getModel: () => appState.activeModel }));

export const retrievalAdapter = createRetrievalAdapter({
  store: documentStore,
  getState: () => appState,
  getMode: () => runtimeFacade.getMode(),
  getDemoResult: demoResult,
});

export const responseRouter = createResponseRouter({ getMode: () => runtimeFacade.getMode() });

export { runtimeFacade };
