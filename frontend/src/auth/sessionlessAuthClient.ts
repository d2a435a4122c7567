// Takes the place of the data-API library's own sign-in client (its package
// is aliased here in vite.config.ts). The page signs in with its own OpenID
// Connect module and hands the library each token through the accessToken
// callback, with which the library never makes its sign-in client; leaving
// that client out also leaves out its multi-factor enrolment, which builds a
// data: URL that the page's policy refuses.
export class AuthClient {
  constructor() {
    throw new Error("the data-API client signs in through the page's own auth module");
  }
}
