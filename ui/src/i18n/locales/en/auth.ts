// The en texts of the auth namespace.
export default {
  "session": {
    "toast": {
      "readFailed": "Failed to read the sign-in state: {{error}}",
      "loginSuccess": "Signed in",
      "loginFailed": "Sign-in failed: {{error}}",
      "timeout": "Sign-in timed out. Please try again.",
      "startFailed": "Could not start sign-in: {{error}}",
      "logoutSuccess": "Signed out",
      "logoutFailed": "Sign-out failed: {{error}}"
    }
  }
};
