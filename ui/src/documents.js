// The page's one Document Store. It lives in memory only: every active folder
// source is indexed into it again at each start of the page. The folder
// indexing writes it; retrieval and the reading view read it. In mode
// "mock" it also finds the development mock's demo document.
import { createDocumentStore } from './core/document_store.js';
import { effectiveMode } from './core/model_client.js';
import { demoDocument } from './core/mock_runtime.js';

export const documentStore = createDocumentStore({ getMode: () => effectiveMode(), getDemoDocument: demoDocument });
