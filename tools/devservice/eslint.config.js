// The development service's lint rules: ESLint's and typescript-eslint's
// recommended sets (none of the rules that need type information).
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      // as the compiler's own unused checks: a name that begins with "_" is
      // unused on purpose, and so is a property left out of a rest
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
);
