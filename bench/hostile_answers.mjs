// Agent answers built to cost a Markdown renderer far more than their size,
// for the page benchmarks: each kind is a generator taking the answer's size
// in characters and returning an answer of about that size (never more).
// `plainAnswer` is an ordinary answer of the same size to measure them
// against. The pages' own limits (nesting, emphasis, cells, colouring) are
// kept inside, so that what these answers cost is what passes every count.
//
//   import { HOSTILE_KINDS, hostileAnswer, plainAnswer } from "../hostile_answers.mjs";
//   for (const kind of Object.keys(HOSTILE_KINDS)) draw(hostileAnswer(kind, 16 * 1024));

/** Repeats `unit(i)` until the next one would pass `chars`. */
function fill(chars, unit, head = "") {
  let out = head;
  for (let i = 0; ; i++) {
    const next = unit(i);
    if (out.length + next.length > chars) return out;
    out += next;
  }
}

/** Closing brackets with no opener, each one a link end the parser looks back for. */
function unmatchedClosers(chars) {
  return fill(chars, (i) => (i % 7 === 6 ? "](x) " : i % 5 === 4 ? "]] " : "a] "));
}

/** Processing-instruction openers never closed: raw HTML is only dropped after the parse. */
function unclosedInstructions(chars) {
  return fill(chars, (i) => `<?x${i % 10} `);
}

/** Comment openers never closed. */
function unclosedComments(chars) {
  return fill(chars, (i) => `<!--${i % 10} `);
}

/** One list item followed by lazy continuation lines, each checked against the open containers. */
function lazyListLines(chars) {
  return fill(chars, (i) => `lazy line ${i % 100} goes on\n`, "- item\n  - inner item\n    - deepest item\n");
}

/** A quote followed by lazy continuation lines. */
function lazyQuoteLines(chars) {
  return fill(chars, (i) => `lazy line ${i % 100} goes on\n`, "> > > quoted\n");
}

/**
 * A wide table header, then rows without bars: each one is padded to the
 * header's width, so the rows multiply into header width times row count
 * cells. The header takes about a tenth of the answer, under the pages'
 * cell limit.
 */
function barlessTableRows(chars) {
  const columns = Math.max(2, Math.min(1_400, Math.floor(chars / 10 / 4)));
  const header = "|" + Array.from({ length: columns }, (_, i) => `h${i % 10}`).join("|") + "|\n";
  const delimiter = "|" + "-|".repeat(columns) + "\n";
  return fill(chars, (i) => `${i % 10}\n`, header + delimiter);
}

/** Tens of thousands of one-word paragraphs. */
function tinyBlocks(chars) {
  return fill(chars, (i) => `${String.fromCharCode(97 + (i % 26))}\n\n`);
}

/** Tiny blocks of several kinds: headings, rules, list items, quotes, paragraphs. */
function tinyMixedBlocks(chars) {
  const units = ["# h\n\n", "---\n\n", "- l\n\n", "> q\n\n", "p\n\n", "1. n\n\n"];
  return fill(chars, (i) => units[i % units.length]);
}

/**
 * Quotes nested as deep as the pages still take, one word in each: every
 * level is a box laid out inside the one around it.
 */
function deepNesting(chars) {
  const levels = 24;
  const block = (i) => "> ".repeat(levels) + `${String.fromCharCode(97 + (i % 26))}\n\n`;
  return fill(chars, block);
}

/** The size of a code block's body the pages still colour. */
export const COLOUR_LIMIT = 32 * 1024;

/**
 * Code blocks in a named language whose body is plain words: a grammar's
 * rules are tried at every position, and some of them scan ahead to the
 * end of the block before failing. Every block stays under the colouring
 * limit; an answer larger than one block holds several.
 */
function codeWords(language) {
  return (chars) => {
    const blocks = [];
    let used = 0;
    while (used < chars) {
      const room = Math.min(COLOUR_LIMIT - 1, chars - used - language.length - 9);
      if (room < 16) break;
      const body = fill(room, (i) => (i % 12 === 11 ? `word${i % 97}\n` : `word${i % 97} `));
      const block = "```" + language + "\n" + body + "\n```\n\n";
      blocks.push(block);
      used += block.length;
    }
    return blocks.join("");
  };
}

/** The hostile kinds by name. Pages may add their own kinds to this table. */
export const HOSTILE_KINDS = {
  "unmatched closing brackets": unmatchedClosers,
  "unclosed <? openers": unclosedInstructions,
  "unclosed <!-- openers": unclosedComments,
  "lazy lines under a list item": lazyListLines,
  "lazy lines under a quote": lazyQuoteLines,
  "table rows without bars": barlessTableRows,
  "tiny blocks": tinyBlocks,
  "tiny blocks of every kind": tinyMixedBlocks,
  "deep nesting": deepNesting,
  // The slowest grammars on plain words: 32 KB as cpp takes seconds.
  "plain words as cpp": codeWords("cpp"),
  "plain words as csharp": codeWords("csharp"),
  "plain words as c": codeWords("c"),
  "plain words as yaml": codeWords("yaml"),
};

/** One run of "!": each one may open an image, looked for again from every position. */
function exclamationRun(chars) {
  return "!".repeat(chars);
}

/** One line of a word, a long run of blanks and a word: the inline text rule scans the run again and again. */
function blankRun(chars) {
  return chars < 2 ? "x".repeat(chars) : "x" + " ".repeat(chars - 2) + "y";
}

/** Kinds only the office page's renderer is slow on; `hostileAnswer` takes them too. */
export const OFFICE_HOSTILE_KINDS = {
  'a run of "!"': exclamationRun,
  "a long run of blanks": blankRun,
};

export function hostileAnswer(kind, chars) {
  const make = HOSTILE_KINDS[kind] ?? OFFICE_HOSTILE_KINDS[kind];
  if (!make) throw new Error(`no hostile answer of kind ${kind}`);
  return make(chars);
}

/**
 * An ordinary answer of `chars` characters: paragraphs with marks and links,
 * a short list, a short table and a coloured code block, as an agent writes.
 */
export function plainAnswer(chars) {
  const sentence = (i) =>
    `Step ${i} reads the **input** again, keeps what the _previous_ step found, calls \`check(${i})\` and links [the notes](https://example.com/notes/${i}). `;
  const parts = [
    "- first point\n- second point\n- third point",
    "| name | value |\n| --- | --- |\n| a | 1 |\n| b | 2 |",
    "```js\nfor (let i = 0; i < n; i++) total += values[i];\n```",
  ];
  return fill(chars, (i) => (i < parts.length ? parts[i] + "\n\n" : i % 4 === 3 ? sentence(i) + "\n\n" : sentence(i)));
}
