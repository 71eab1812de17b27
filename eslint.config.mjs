// The page's code and its browser test: ESLint's recommended rules, nothing more. Globals are
// named here rather than taken from a package of every browser's and Node.js's names, so that a
// misspelt global is still an error; add a name when the code starts using it.
import js from '@eslint/js'; // ESLint's own rules, pinned by eslint itself to its version

const readonly = (names) => Object.fromEntries(names.map((n) => [n, 'readonly']));

// Used by both the page and the test.
const both = [
  'AbortController',
  'DOMException',
  'URL',
  'URLSearchParams',
  'clearInterval',
  'clearTimeout',
  'fetch',
  'setInterval',
  'setTimeout',
];
const browser = [
  'Node',
  'TextDecoderStream',
  'document',
  'history',
  'location',
  'sessionStorage',
  'window',
];
// The test's page.evaluate() callbacks run in the page, so a few of the page's globals are its.
const node = ['process', 'document', 'sessionStorage', 'window'];

export default [
  { ignores: ['node_modules/', 'build*/'] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module' },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    files: ['web/**/*.js'],
    languageOptions: { globals: readonly([...both, ...browser]) },
  },
  {
    files: ['tests/browser/**/*.mjs', '*.mjs'],
    languageOptions: { globals: readonly([...both, ...node]) },
  },
];
