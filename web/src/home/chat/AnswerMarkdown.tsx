// The agent's text as Markdown with the GitHub extensions. Agent output is
// never markup of ours: raw HTML is left out, links only go to http, https
// and mailto addresses through the system opener, images only come from
// http(s) and data addresses, and the tree is sanitised before the code
// blocks are coloured.
import type { MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import "highlight.js/styles/github.css";

import { isAllowedImage, isAllowedLink } from "../../office/markdown";
import { openUrl } from "../../services/app";

export function safeUrl(url: string, key: string): string {
  if (key === "src") return isAllowedImage(url) ? url : "";
  return isAllowedLink(url) ? url : "";
}

const open = (e: MouseEvent<HTMLAnchorElement>) => {
  e.preventDefault();
  const href = e.currentTarget.getAttribute("href");
  if (href && isAllowedLink(href)) void openUrl(href).catch((err: unknown) => console.error("打开链接失败:", err));
};

const components: Components = {
  a: ({ href, children }) =>
    href ? (
      <a href={href} onClick={open} rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
  img: ({ src, alt }) => (typeof src === "string" && src ? <img src={src} alt={alt ?? ""} /> : <span>{alt}</span>),
};

export function AnswerMarkdown({ text }: { text: string }) {
  return (
    <div className="agent-markdown">
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        rehypePlugins={[rehypeSanitize, [rehypeHighlight, { detect: true }]]}
        skipHtml
        urlTransform={safeUrl}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
