import { describe, expect, it } from "vitest";
import { loginErrorMessage, loginFormError } from "../screens/login/loginChecks";

const BAD_EMAIL = "Please enter a valid email address";
const SHORT = "Password must be at least 6 characters";

describe("loginFormError", () => {
  it.each([
    ["  ada@example.org ", "secret", null],
    ["ada@example", "secret", BAD_EMAIL],
    ["ada lovelace@example.org", "secret", BAD_EMAIL],
    ["ada@@example.org", "secret", BAD_EMAIL],
    ["ada@b@example.org", "secret", BAD_EMAIL],
    ["", "secret", BAD_EMAIL],
    ["ada@example.org", "12345", SHORT],
    ["ada@example.org", "      ", null],
    // The e-mail is checked first; only its message shows.
    ["nope", "1", BAD_EMAIL],
    // Length in UTF-16 units: three astral characters are six units.
    ["ada@example.org", "😀😀😀", null],
  ])("%j / %j → %s", (email, password, want) => {
    expect(loginFormError(email, password)).toBe(want);
  });
});

describe("loginErrorMessage", () => {
  it.each([
    ["Login failed: 401 Unauthorized", "Invalid email or password"],
    ["code 14012", "Invalid email or password"],
    ["UNAUTHORIZED", "Invalid email or password"],
    ["invalid user credentials", "Invalid email or password"],
    ["Wrong Password", "Invalid email or password"],
    ["incorrect password given", "Invalid email or password"],
    ["Login failed: 408 Request Timeout", "The server did not answer. Please try again later."],
    ["Login failed: 504 Gateway Timeout", "The server did not answer. Please try again later."],
    ["OPERATION TIMED OUT", "The server did not answer. Please try again later."],
    ["time out", "The server did not answer. Please try again later."],
    ["Login failed: 511 Network Authentication Required", "No internet connection"],
    ["Could not resolve host (DNS)", "No internet connection"],
    ["Failed to connect to tracking.example.com port 443: Network is unreachable", "No internet connection"],
    ["no route: no internet", "No internet connection"],
    // The network works and the organisation's server is down: the server is named, not the network.
    [
      "Login failed: could not send POST http://127.0.0.1:47613/auth/login: Failed to connect to 127.0.0.1 port 47613 after 0 ms: Couldn't connect to server: Connection refused",
      "Can't reach the server. Please try again later.",
    ],
    ["Connection refused", "Can't reach the server. Please try again later."],
    ["host unreachable", "Can't reach the server. Please try again later."],
    ["socket closed", "Can't reach the server. Please try again later."],
    ["Login failed: 502 Bad Gateway", "Can't reach the server. Please try again later."],
    // A 503 is an answer: the server is there and says it cannot serve.
    ["Login failed: 503 Service Unavailable", "The server is unavailable right now. Please try again later."],
    // Both the credentials and the time-out test hold: credentials win.
    ["401 after timed out", "Invalid email or password"],
    ["network timeout", "The server did not answer. Please try again later."],
    ["Login failed: 400 Bad Request", "Something went wrong. Please try again."],
    ["Login failed: 403 Forbidden", "Something went wrong. Please try again."],
    ["Login failed: 500 Internal Server Error", "Something went wrong. Please try again."],
    ["Login failed: 429 Too Many Requests", "Too many attempts. Please wait a moment and try again."],
    // The server's own words, where it gave them; a wrong password always reads the same.
    ["Login failed: 403 Forbidden: Your account has been disabled", "Your account has been disabled"],
    ["Login failed: 429 Too Many Requests: Too many attempts", "Too many attempts"],
    ["Login failed: 500 Internal Server Error: Database: read-only mode", "Database: read-only mode"],
    ["Login failed: 503 Service Unavailable: Down for maintenance until 22:00", "Down for maintenance until 22:00"],
    ["Login failed: 401 Unauthorized: Account locked? Try later", "Invalid email or password"],
    ["Login failed: 599 <unknown status code>: busy", "busy"],
    ["database is locked", "Something went wrong. Please try again."],
  ])("%j → %s", (text, want) => {
    expect(loginErrorMessage(text)).toBe(want);
  });

  it("turns a rejection that is no text into text first", () => {
    expect(loginErrorMessage(401)).toBe("Invalid email or password");
    expect(loginErrorMessage(new Error("request timed out"))).toBe(
      "The server did not answer. Please try again later.",
    );
    expect(loginErrorMessage({ message: "x" })).toBe("Something went wrong. Please try again.");
  });
});
