// The page's classic script in its head: it makes the page's faces before the
// body is parsed (see page_fonts.js). The build delivers it as one file with
// no imports, wrapped in a function so nothing of it lands in the page's
// global scope.
import { addPageFaces } from './page_fonts.js';

addPageFaces();
