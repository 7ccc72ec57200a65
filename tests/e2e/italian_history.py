"""Realistic stored histories for the tests and benchmarks of long use: each
conversation holds one Italian question and one answer of 300 to 3,000
words, written as a local model writes Italian (’ in elisions, € amounts,
“quotes”, … and – now and then), in the form the page stores."""
import json
import random
import re

SENTENCES = [
    'Il contratto prevede una penale di recesso pari al dieci per cento del corrispettivo annuo.',
    'L’importo si calcola sul canone dell’ultimo anno, al netto dell’IVA, ed è di {euro} €.',
    'Secondo l’articolo {n}, la comunicazione deve arrivare per iscritto entro trenta giorni.',
    'È utile verificare anche le condizioni generali, perché spesso contengono eccezioni.',
    'Nel caso di un’inadempienza grave, la parte lesa può chiedere la risoluzione immediata.',
    'La clausola parla di “forza maggiore”, ma non definisce con precisione gli eventi inclusi…',
    'In pratica, conviene conservare ogni ricevuta e annotare la data dell’invio.',
    'Il fornitore può aggiornare i prezzi una volta l’anno, con un preavviso di sessanta giorni.',
    'Se il pagamento ritarda, maturano interessi al tasso legale – oggi pari al {pct}% annuo.',
    'Per le ferie, il regolamento aziendale richiede una domanda almeno due settimane prima.',
    'Le ore di straordinario sono pagate con una maggiorazione del venticinque per cento.',
    'Un’ultima nota: la polizza copre i danni a terzi fino a {euro} € per sinistro.',
    'Ciò non vale però per i contratti firmati prima del {year}, che seguono le regole precedenti.',
    'Riassumendo: la scadenza è il {day} marzo, l’importo è fisso e non sono previste proroghe.',
    'La documentazione allegata conferma quanto indicato, salvo le modifiche dell’ultimo accordo.',
    'Bisogna poi considerare la possibilità di un recesso anticipato senza penali nei primi tre mesi.',
]
QUESTIONS = [
    'Quanto ammonta la penale di recesso nel contratto con il fornitore?',
    'Qual è l’importo dovuto se il pagamento arriva in ritardo?',
    'Confronta le condizioni di recesso nei due contratti.',
    'Che cosa dice il regolamento sulle ferie e sugli straordinari?',
    'La polizza copre anche i danni causati da un dipendente?',
]


def _sentence(rng):
    return rng.choice(SENTENCES).format(euro=f'{rng.randint(1, 99)}.{rng.randint(0, 999):03d}', n=rng.randint(2, 40),
                                        pct=rng.choice(['2,5', '3', '4,25']), year=rng.randint(2005, 2022),
                                        day=rng.randint(1, 28))


def answer_text(rng, words):
    paragraphs, paragraph, count = [], [], 0
    while count < words:
        sentence = _sentence(rng)
        paragraph.append(sentence)
        count += len(sentence.split())
        if len(paragraph) >= rng.randint(3, 6):
            paragraphs.append(' '.join(paragraph))
            paragraph = []
    if paragraph:
        paragraphs.append(' '.join(paragraph))
    return '\n\n'.join(paragraphs)


def answer_words(rng):
    """300 to 3,000 words, long answers more often than short ones (a
    detailed question gets a detailed answer)."""
    return 300 + int(2700 * rng.random() ** 0.5)


def conversation(index, rng, now_ms=1_765_000_000_000):
    question = rng.choice(QUESTIONS)
    answer = answer_text(rng, answer_words(rng))
    at = now_ms - index * 3_600_000
    return {
        'id': f'chat-{at}-{index:06d}',
        'title': question[:42].strip() + ('…' if len(question) > 42 else ''),
        'preview': ' '.join(answer.split())[:100],
        'updatedAt': at,
        'messages': [
            {'role': 'user', 'text': question, 'runtimeText': question, 'timestamp': at - 60_000},
            {'role': 'assistant', 'text': answer, 'trace': [{'label': '[ROUTING]', 'value': 'llama-server'}],
             'citation': None, 'citations': [], 'contextMeta': {'policy': 'standard', 'historyCount': 0, 'sourceIds': []},
             'timestamp': at, 'status': 'complete'},
        ],
    }


def history(count, seed=31):
    rng = random.Random(seed)
    return [conversation(index, rng) for index in range(count)]


def _escape(match):
    point = ord(match.group(0))
    if point <= 0xFFFF:
        return f'\\u{point:04x}'
    point -= 0x10000
    return f'\\u{0xD800 + (point >> 10):04x}\\u{0xDC00 + (point & 0x3FF):04x}'


def escaped_json(value):
    """Compact JSON with every character above U+00FF as its escape: the same
    JSON, at one byte per character to the web view's storage."""
    return re.sub(r'[\x80-\x9f]|[^\x00-\xff]', _escape, json.dumps(value, ensure_ascii=False, separators=(',', ':')))
