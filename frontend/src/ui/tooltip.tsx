import { Tooltip as TooltipPrimitive } from "@base-ui/react/tooltip";
import type { ComponentProps } from "react";
import { cn } from "./cn";

export function TooltipProvider({ delay = 0, ...props }: ComponentProps<typeof TooltipPrimitive.Provider>) {
  return <TooltipPrimitive.Provider data-slot="tooltip-provider" delay={delay} {...props} />;
}

export function Tooltip<Payload = unknown>(props: TooltipPrimitive.Root.Props<Payload>) {
  return <TooltipPrimitive.Root<Payload> data-slot="tooltip" {...props} />;
}

// One tooltip for many triggers: the root and each trigger are given the
// same handle, and the trigger's payload reaches the root's content.
export const createTooltipHandle = TooltipPrimitive.createHandle;

export function TooltipTrigger(props: ComponentProps<typeof TooltipPrimitive.Trigger>) {
  return <TooltipPrimitive.Trigger data-slot="tooltip-trigger" {...props} />;
}

type Side = "top" | "bottom" | "left" | "right" | "inline-start" | "inline-end";

export function TooltipContent({
  className,
  side = "top",
  sideOffset = 4,
  align = "center",
  alignOffset = 0,
  children,
  ...props
}: ComponentProps<typeof TooltipPrimitive.Popup> & {
  className?: string;
  side?: Side;
  sideOffset?: number;
  align?: "start" | "center" | "end";
  alignOffset?: number;
}) {
  return (
    <TooltipPrimitive.Portal>
      <TooltipPrimitive.Positioner
        className="isolate z-50"
        side={side}
        sideOffset={sideOffset}
        align={align}
        alignOffset={alignOffset}
      >
        <TooltipPrimitive.Popup
          data-slot="tooltip-content"
          className={cn(
            "z-50 w-fit max-w-xs origin-(--transform-origin) rounded-md bg-foreground px-3 py-1.5 text-xs text-balance " +
              "whitespace-pre-line text-background transition-[opacity,scale,translate] duration-150 " +
              "data-starting-style:scale-95 data-starting-style:opacity-0 data-ending-style:scale-95 data-ending-style:opacity-0 " +
              "data-[side=bottom]:data-starting-style:-translate-y-2 data-[side=top]:data-starting-style:translate-y-2 " +
              "data-[side=left]:data-starting-style:translate-x-2 data-[side=right]:data-starting-style:-translate-x-2 " +
              "data-[side=bottom]:data-ending-style:-translate-y-2 data-[side=top]:data-ending-style:translate-y-2 " +
              "data-[side=left]:data-ending-style:translate-x-2 data-[side=right]:data-ending-style:-translate-x-2",
            className,
          )}
          {...props}
        >
          {children}
          <TooltipPrimitive.Arrow
            className={
              "z-50 size-2.5 rotate-45 rounded-[2px] bg-foreground data-[side=bottom]:-top-1 " +
              "data-[side=left]:-right-1 data-[side=right]:-left-1 data-[side=top]:-bottom-1"
            }
          />
        </TooltipPrimitive.Popup>
      </TooltipPrimitive.Positioner>
    </TooltipPrimitive.Portal>
  );
}
