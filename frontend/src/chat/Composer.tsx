// The composer: the text, the attach and tools buttons, and send. Its text
// is the open chat's draft (the outbox area's drafts, one per conversation,
// read by this component alone), so a keystroke draws only the composer and
// a refused send's text comes back to the chat it was written in.
import { Paperclip, Plug, Send } from "lucide-react";
import { forwardRef, memo, useImperativeHandle, useRef, type ClipboardEvent, type KeyboardEvent } from "react";
import { ACCEPTED_FILE_TYPES } from "../files";
import { takeDraft, useDraft } from "../outbox";
import { Button, cn } from "../ui";

export interface ComposerHandle {
  // puts text into the composer (a chosen tool)
  setText: (text: string, onlyWhenEmpty?: boolean) => void;
  focus: () => void;
}

export interface ComposerProps {
  // the conversation's draft
  draftKey: string;
  isSending: boolean;
  // a file is being checked: nothing is sent or attached meanwhile
  isScanning: boolean;
  hasBlocked: boolean;
  hasTools: boolean;
  onToggleTools: () => void;
  onAttach: (file: File) => void;
  // true when the text was taken (the composer empties)
  onSend: (text: string) => boolean;
  // what a send leaves out: the id of the note that says so, and Send's title
  unsentNoteId?: string;
  sendTitle?: string;
}

const ACCEPT = [...ACCEPTED_FILE_TYPES].join(",");

export const Composer = memo(
  forwardRef<ComposerHandle, ComposerProps>(function Composer(
    { draftKey, isSending, isScanning, hasBlocked, hasTools, onToggleTools, onAttach, onSend, unsentNoteId, sendTitle },
    ref,
  ) {
    const { text, setText } = useDraft(draftKey);
    const input = useRef<HTMLTextAreaElement>(null);
    const picker = useRef<HTMLInputElement>(null);
    const textRef = useRef(text);
    textRef.current = text;

    useImperativeHandle(
      ref,
      () => ({
        setText: (value, onlyWhenEmpty) => {
          if (onlyWhenEmpty && textRef.current !== "") return;
          setText(value);
        },
        focus: () => input.current?.focus(),
      }),
      [setText],
    );

    const canSend = text.trim() !== "" && !isSending && !hasBlocked && !isScanning;
    const submit = () => {
      if (!canSend) return;
      if (onSend(text)) takeDraft(draftKey);
    };

    const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
      if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
        e.preventDefault();
        submit();
      }
    };

    const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
      const files = [...e.clipboardData.items].filter((item) => item.kind === "file").map((item) => item.getAsFile());
      if (files.length === 0) return;
      e.preventDefault();
      for (const file of files) if (file) onAttach(file);
    };

    return (
      <div className="flex items-end gap-2 border-t border-hs-border bg-hs-surface px-4 py-3">
        <input
          ref={picker}
          type="file"
          accept={ACCEPT}
          className="hidden"
          aria-hidden="true"
          tabIndex={-1}
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (file) onAttach(file);
          }}
        />
        <Button
          variant="ghost"
          size="icon"
          aria-label="Attach file"
          title="Attach file"
          disabled={isSending || isScanning}
          onClick={() => picker.current?.click()}
        >
          <Paperclip className="size-4" />
        </Button>
        {hasTools && (
          <Button variant="ghost" size="icon" aria-label="MCP Tools" title="MCP Tools" onClick={onToggleTools}>
            <Plug className="size-4" />
          </Button>
        )}
        <textarea
          ref={input}
          aria-label="Message"
          rows={1}
          value={text}
          disabled={isSending}
          placeholder={hasTools ? "Type a message or /tool <name> <args>…" : "Type a message…"}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          className={cn(
            "field-sizing-content max-h-40 min-h-9 flex-1 resize-none rounded-lg border border-hs-border bg-hs-surface px-3 py-2 text-sm text-hs-text outline-none",
            "placeholder:truncate placeholder:text-hs-text-muted focus-visible:border-hs-accent disabled:opacity-60",
          )}
        />
        <Button
          size="icon"
          aria-label="Send"
          title={sendTitle ?? "Send"}
          aria-describedby={unsentNoteId}
          disabled={!canSend}
          onClick={submit}
        >
          <Send className="size-4" />
        </Button>
      </div>
    );
  }),
);
