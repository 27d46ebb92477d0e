// The agent's text as Markdown with the GitHub extensions. Agent output is
// never markup of ours: raw HTML is left out, links only go to http, https
// and mailto addresses through the system opener, remote images wait for the
// user's click, and the tree is sanitised before the code blocks are
// coloured. An answer is rendered block by block, each block kept while it
// does not change, and whatever the renderer cannot take is plain text.
import { memo, useEffect, useRef, useState, useSyncExternalStore, type MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import "highlight.js/styles/github.css";

import { openUrl } from "../../services/app";
import { isAllowedLink } from "../../services/answerLinks";
import { AnswerSplitter } from "./answerBlocks";
import { answerImage, safeUrl } from "./answerUrls";
import { fenceLabels, rehypeCodeHighlight } from "./codeHighlight";
import { PlainOnError, PlainText } from "./PlainText";
import { grammarOf, grammarsLoaded, isGrammarLoaded, loadGrammar, subscribeGrammars } from "./codeLanguages";

const open = (e: MouseEvent<HTMLAnchorElement>) => {
  e.preventDefault();
  const href = e.currentTarget.getAttribute("href");
  if (href && isAllowedLink(href)) void openUrl(href).catch((err: unknown) => console.error("打开链接失败:", err));
};

/** A remote image: its address until the user asks for the picture. */
function RemoteImage({ src, alt }: { src: string; alt: string }) {
  const [shown, setShown] = useState(false);
  if (shown) return <img src={src} alt={alt} referrerPolicy="no-referrer" />;
  const show = (e: MouseEvent) => {
    // Inside a link the click is for the picture, not for the link.
    e.preventDefault();
    e.stopPropagation();
    setShown(true);
  };
  return (
    <button type="button" className="agent-image-placeholder" title={src} onClick={show}>
      <span className="agent-image-label">{alt ? `图片：${alt}` : "图片"}（点击加载）</span>
      <span className="agent-image-address">{src}</span>
    </button>
  );
}

const components: Components = {
  a: ({ href, children }) =>
    href ? (
      <a href={href} onClick={open} rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
  img: ({ src, alt }) => {
    const image = answerImage(typeof src === "string" ? src : "");
    if (image === "inline") return <img src={src as string} alt={alt ?? ""} />;
    if (image === "remote") return <RemoteImage src={src as string} alt={alt ?? ""} />;
    return <span>{alt}</span>;
  },
};

// The sanitiser keeps data addresses on pictures too; which of them show is
// decided by answerImage.
const schema = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, src: [...(defaultSchema.protocols?.src ?? []), "data"] },
};
const sanitize: [typeof rehypeSanitize, typeof schema] = [rehypeSanitize, schema];

/** The grammars a block's fences name, loaded on demand; re-renders the block when they arrive. */
function useGrammars(text: string, wanted: boolean): void {
  const names = wanted ? fenceLabels(text).map(grammarOf).filter((n): n is string => n !== undefined) : [];
  const missing = names.filter((n) => !isGrammarLoaded(n));
  useSyncExternalStore(missing.length > 0 ? subscribeGrammars : noSubscription, grammarsLoaded);
  const key = missing.join(" ");
  useEffect(() => {
    for (const n of key ? key.split(" ") : []) void loadGrammar(n);
  }, [key]);
}
const noSubscription = () => () => undefined;

const MarkdownBlock = memo(function MarkdownBlock({ text, highlight }: { text: string; highlight: boolean }) {
  useGrammars(text, highlight);
  return (
    <ReactMarkdown
      remarkPlugins={[remarkGfm]}
      rehypePlugins={highlight ? [sanitize, rehypeCodeHighlight] : [sanitize]}
      skipHtml
      urlTransform={safeUrl}
      components={components}
    >
      {text}
    </ReactMarkdown>
  );
});

/** One block, drawn again only when its text or its colouring changes. */
const Block = memo(function Block({ text, markdown, highlight }: { text: string; markdown: boolean; highlight: boolean }) {
  return (
    <div className="agent-block">
      {markdown ? (
        <PlainOnError text={text}>
          <MarkdownBlock text={text} highlight={highlight} />
        </PlainOnError>
      ) : (
        <PlainText text={text} />
      )}
    </div>
  );
});

/**
 * `streaming`: the answer is still growing, so its last block is not
 * coloured yet (it would be coloured again on every piece).
 */
export function AnswerMarkdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const splitter = useRef<AnswerSplitter | null>(null);
  splitter.current ??= new AnswerSplitter();
  const plan = splitter.current.plan(text, streaming);
  const last = plan.blocks.length - 1;
  return (
    <div className="agent-markdown">
      {plan.blocks.map((b, i) => (
        <Block key={b.start} text={b.text} markdown={b.markdown} highlight={b.fenced && !(streaming && i === last)} />
      ))}
      {plan.tail ? <PlainText key="tail" text={plan.tail} /> : null}
    </div>
  );
}
