// The fragment that opens the page as the front-end benchmark's floor (staticRoot.tsx).
export const STATIC_ROOT_FRAGMENT = "#static-root";
