// What the page starts before the rest of the main bundle is evaluated
// (main.tsx imports this module first): the read of the stored token record,
// which the first screen waits for. The benchmark's static root makes no
// native call, so it starts nothing.
import { STATIC_ROOT_FRAGMENT } from "./app/staticRootFragment";
import { startReadingStoredRecord } from "./auth/storedRecord";

if (location.hash !== STATIC_ROOT_FRAGMENT) startReadingStoredRecord();
