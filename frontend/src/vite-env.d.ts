/// <reference types="vite/client" />

// True in a bundle built for the development service's profile (and in the tests).
declare const __HS_DEV_PROFILE__: boolean;
