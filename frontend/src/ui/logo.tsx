import type { SVGProps } from "react";
import { cn } from "./cn";

// The product's mark on a 100 x 100 view box, drawn inline (the policy admits
// images from the program's own origin only, and inline markup needs no file).
export function APP_LOGO({
  size = 22,
  white = false,
  className,
  ...rest
}: SVGProps<SVGSVGElement> & {
  size?: number;
  // drawn white: all colour removed and inverted
  white?: boolean;
}) {
  return (
    <svg
      data-slot="app-logo"
      viewBox="0 0 100 100"
      width={size}
      height={size}
      aria-hidden="true"
      focusable="false"
      className={cn("shrink-0", white && "brightness-0 invert", className)}
      {...rest}
    >
      <polygon points="50,4 88,24 88,76 50,96 12,76 12,24" fill="#2d7a3b" />
      <rect x="12" y="30" width="76" height="9" fill="#fff" />
      <rect x="12" y="43" width="76" height="9" fill="#fff" />
      <rect x="12" y="56" width="76" height="9" fill="#fff" />
      <polygon points="50,4 88,24 12,24" fill="#fff" opacity="0.9" />
      <polygon points="50,96 88,76 12,76" fill="#fff" opacity="0.9" />
    </svg>
  );
}
