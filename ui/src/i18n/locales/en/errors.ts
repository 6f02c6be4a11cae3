// The en texts of the errors namespace.
export default {
  "unknown": "An unknown error occurred. Please retry or contact support.",
  "panic": "The app hit an unexpected error: {{message}}",
  "ui": {
    "blockingTitle": "Action required",
    "acknowledge": "Acknowledge",
    "notificationCenterLabel": "Error notification center",
    "notificationsTitle": "Error notifications",
    "clearNotifications": "Clear notifications",
    "clear": "Clear",
    "closeNotificationCenter": "Close notification center",
    "noNotifications": "No notifications",
    "notification": "Notification",
    "problemsTitle": "Problems",
    "statusNotificationsLabel": "Error notifications",
    "notificationsCount": "Notifications {{count}}",
    "libraryLoadFailed": "Failed to load the question list: {{message}}",
    "crashTitle": "The app hit an unexpected error",
    "crashNoDetail": "No further error details.",
    "crashVersion": "Version",
    "crashReload": "Reload",
    "crashDismiss": "Back to home"
  },
  "export": {
    "title": "Export logs",
    "description": "Bundle the last 7 days of local logs (redacted, no question content or secrets) with device metadata for support troubleshooting.",
    "button": "Export logs (zip)",
    "dialogTitle": "Export logs",
    "dialogDescBefore": "Bundles the last 7 days of logs (",
    "redacted": "redacted",
    "dialogDescAfter": ") plus device metadata. Logs contain no question content or secrets, for support troubleshooting only.",
    "itemJsonl": "JSONL logs archived by day",
    "itemManifest": "manifest.json (anonymous device hash, app version, error stats)",
    "itemRepro": "repro.md (reproduction steps template)",
    "itemLocalOnly": "Files are saved to a location you choose; the app never uploads anything automatically.",
    "cancel": "Cancel",
    "confirm": "Choose location and export",
    "success": "Exported {{entryCount}} log entries across {{fileCount}} files (redacted)",
    "failed": "Failed to export logs: {{message}}"
  },
  "cmd": {
    "io": "Operation failed. Please check the path or permissions.",
    "lock": "The library lock is corrupted. Please restart the app.",
    "mobileUnsupported": "This action isn't available on mobile yet. Complete it on desktop, then sync.",
    "renderSandboxUnavailable": "To protect local files, this device does not have the security isolation required to render rich blocks.",
    "renderFailed": "Rich block failed to render; see block diagnostics",
    "invalidRenderEngine": "Unsupported render engine. Choose Typst or XeLaTeX under Render Engine in Settings."
  },
  "legacy": {
    "cmd_io": "Operation failed. Please check the path or permissions.",
    "cmd_lock": "The library lock is corrupted. Please restart the app.",
    "cmd_parse": "Parsing failed. Please check the content format.",
    "cmd_import": "Import failed.",
    "bg_render": "Background rendering failed.",
    "bg_index": "Background index rebuild failed.",
    "bg_snapshot": "Background snapshot failed.",
    "file_diskfull": "Disk is full. Please free up space and try again.",
    "file_conflict": "A conflicted copy was detected. Please merge it manually.",
    "file_locked": "The file is in use or permission was denied.",
    "file_write": "Write failed. Please check disk space and permissions.",
    "file_missingid": "The question is missing a META id. Please add one and retry.",
    "file_invalid_utf8": "The file contains non UTF-8 bytes. Please convert it to UTF-8 first.",
    "file_renamed": "The library directory has been renamed.",
    "ext_timeout": "The external service call timed out.",
    "ext_quota": "Quota has been exhausted.",
    "ext_401": "Authentication failed. Please sign in again or check your credentials.",
    "ext_updater": "Failed to check for updates.",
    "panic_unknown": "The app hit an unexpected error."
  },
  "file": {
    "conflictedCopy": "A conflicted copy was detected. Please merge it manually.",
    "diskFull": "Disk is full. Please free up space and try again.",
    "locked": "The file is in use or permission was denied.",
    "renamed": "The library directory has been renamed.",
    "invalidUtf8": "The file contains non UTF-8 bytes. Please convert it to UTF-8 first.",
    "missingId": "The question is missing a META id. Please add one and retry.",
    "writeFailed": "Write failed. Please check disk space and permissions.",
    "corruptLibrary": "The library is corrupt or its schema version is too new."
  },
  "media": {
    "ingest_read": "Failed to read the media source file.",
    "ingest_db": "Failed to write the media index.",
    "invalid_name": "The media file name is invalid."
  },
  "folders": {
    "read": "Failed to read folder structure.",
    "write": "Failed to save folder structure.",
    "sync": "Failed to sync folder index.",
    "create": "Failed to create folder.",
    "rename": "Failed to rename folder.",
    "move": "Failed to move folder.",
    "delete": "Failed to delete folder.",
    "add": "Failed to add question to folder.",
    "remove": "Failed to remove question from folder.",
    "set": "Failed to set question's folders.",
    "of": "Failed to look up question's folders."
  },
  "ocr": {
    "cmd_ocr_provider": "The recognition service failed. Check the service and its key on the OCR page of the settings, then retry.",
    "cmd_ocr_timeout": "Recognition timed out. Retry, or choose another recognition service.",
    "cmd_ocr_failed": "Recognition failed. Please retry.",
    "cmd_ocr_ai_split": "AI could not split the questions. Check the AI settings, then retry.",
    "cmd_ocr_lint": "The recognised question is malformed. Correct it in the inbox before importing it.",
    "cmd_ocr_dup": "This question is already in the library.",
    "cmd_ocr_low_quality": "Recognition confidence is low. Please proofread carefully.",
    "cmd_ocr_unimplemented": "This recognition service is not supported yet. Please choose another.",
    "cmd_ocr_unknown": "Recognition hit an unknown error. Retry, or export the logs for support."
  },
  "account": {
    "notSignedIn": "You are not signed in. Sign in on the Account page of the settings, then retry."
  }
};
