// The en texts of the ai namespace.
export default {
  "localProbe": {
    "refused": "the connection was refused: no service runs there",
    "status": "it answered HTTP {{status}}, not a model list",
    "timeout": "it did not answer in time",
    "host": "the host is unknown",
    "noAnswer": "no answer came"
  },
  "ollamaSection": {
    "title": "Ollama (local)",
    "connected": "Connected",
    "notDetected": "Ollama not detected",
    "notDetectedAt": "Ollama not detected at {{endpoint}}",
    "notDetectedReason": "The address did not answer the model list: {{error}}",
    "advancedDivider": "Advanced",
    "endpointAria": "Ollama address",
    "redetect": "Detect again"
  },
  "lmStudioSection": {
    "title": "LM Studio (local)",
    "connected": "Connected",
    "notDetected": "LM Studio not detected",
    "notDetectedAt": "LM Studio not detected at {{endpoint}}",
    "notDetectedReason": "The address did not answer the model list: {{error}}",
    "endpointAria": "LM Studio address",
    "redetect": "Detect again",
    "authRequired": "Token required",
    "endpointChanged": "Address changed",
    "authHint": "LM Studio requires authentication; enter a token",
    "authRejectedHint": "The token was rejected; check it and enter it again",
    "endpointChangedHint": "The old token was cleared when the address changed; enter it again",
    "tokenAria": "LM Studio token",
    "tokenPlaceholder": "Paste the token",
    "tokenPlaceholderConfigured": "Token stored (type to replace)",
    "tokenSave": "Save",
    "tokenClear": "Clear",
    "tokenConfigured": "Token configured",
    "keychainUnavailable": "The system keychain is unavailable",
    "keychainUnavailableHint": "The token cannot be stored safely; check the system's secret service"
  },
  "hero": {
    "title": "AI assistant",
    "subtitle": "Analyses, variants and classification for your questions"
  },
  "cards": {
    "basic": "Basics",
    "keys": "API keys",
    "customProviders": "Custom providers"
  },
  "overview": {
    "summary": "{{configured}} of {{total}} providers configured",
    "online": "Online",
    "offline": "Offline",
    "configured": "Configured",
    "unconfiguredItem": "{{name}} not configured",
    "corruptedItem": "The key of {{name}} is corrupted",
    "localOnline": "Local model online",
    "localOffline": "Local model offline"
  },
  "providerKeyForm": {
    "getApiKey": "Get an API key"
  },
  "milmEndpoint": {
    "title": "Custom endpoint",
    "placeholder": "https://example.com/v1",
    "description": "Address of an OpenAI-compatible service",
    "saved": "Endpoint saved",
    "saveFailed": "Failed to save the endpoint: {{error}}"
  },
  "adminLogs": {
    "title": "AI call log",
    "description": "Recent AI requests and replies",
    "refresh": "Refresh",
    "filterLabel": "Filter",
    "filterPlaceholder": "Filter by command or model",
    "query": "Search",
    "empty": "No log entries",
    "prompt": "Prompt",
    "response": "Response"
  },
  "result": {
    "stage": "Stage",
    "chapter": "Chapter",
    "knowledge": "Knowledge points",
    "difficulty": "Difficulty",
    "solution": "Solution",
    "analysis": "Analysis",
    "keyPoints": "Key points",
    "noIssues": "No issues found"
  },
  "toast": {
    "saveFailed": "Save failed: {{error}}",
    "switchProviderFailed": "Failed to switch provider: {{error}}",
    "saveDefaultModelFailed": "Failed to save the default model: {{error}}",
    "updateOllamaEndpointFailed": "Failed to update the Ollama address: {{error}}",
    "updateLmStudioEndpointFailed": "Failed to update the LM Studio address: {{error}}",
    "consentEnabled": "AI features on",
    "consentDisabled": "AI features off",
    "loadSettingsFailed": "Failed to load AI settings: {{error}}",
    "keysSaved_one": "Saved {{count}} key",
    "keysSaved_other": "Saved {{count}} keys",
    "keyCleared": "Key cleared",
    "keyPoolPingOk_one": "{{count}} key works",
    "keyPoolPingOk_other": "All {{count}} keys work",
    "keyPoolPingPartial_one": "{{ok}} of {{count}} key works",
    "keyPoolPingPartial_other": "{{ok}} of {{count}} keys work",
    "keyPingFailed": "Key check failed: {{error}}",
    "clearFailed": "Clear failed: {{error}}",
    "loadCustomProvidersFailed": "Failed to load custom providers: {{error}}",
    "customProviderSaved": "Custom provider saved",
    "customProviderPingFailed": "Custom provider check failed: {{error}}",
    "customProviderDeleted": "Custom provider deleted",
    "deleteFailed": "Delete failed: {{error}}",
    "lmStudioTokenSaved": "LM Studio token saved",
    "lmStudioTokenCleared": "LM Studio token cleared",
    "saveLmStudioTokenFailed": "Failed to save the LM Studio token: {{error}}",
    "clearLmStudioTokenFailed": "Failed to clear the LM Studio token: {{error}}"
  },
  "state": {
    "retry": "Retry",
    "loading": "Loading…",
    "keyStored": "Key stored",
    "keysStored": "{{count}} keys stored",
    "keyMissing": "No key",
    "keyCorrupted": "The key is corrupted; enter it again",
    "customProvidersHint": "Connect other OpenAI-compatible services",
    "customProvidersEmpty": "No custom providers",
    "add": "Add",
    "edit": "Edit",
    "delete": "Delete",
    "save": "Save",
    "verify": "Verify",
    "clear": "Clear",
    "cancel": "Cancel",
    "keyPlaceholderStored": "Key stored (type to replace)",
    "namePlaceholder": "Provider name",
    "baseUrlPlaceholder": "Base URL",
    "modelPlaceholder": "Model name"
  },
  "consent": {
    "label": "Turn on AI features",
    "hint": "When on, question content is sent to the AI provider you choose"
  },
  "defaultProvider": {
    "label": "Default provider",
    "option": "{{name}}",
    "customRemoved": "The custom provider “{{name}}” was deleted; the default provider is {{fallback}} again",
    "customMissing": "The custom provider “{{name}}” no longer exists; choose another default provider"
  },
  "defaultModel": {
    "label": "Default model",
    "hint": "When unset, a suitable model is chosen automatically",
    "auto": "Automatic",
    "stale": "The model list may be out of date",
    "recommended": "Recommended",
    "refresh": "Refresh models",
    "updatedJustNow": "Updated just now",
    "updatedAgo": "Updated {{time}} ago",
    "updatedOffline": "Offline; showing the cached list",
    "keyInvalid": "The key is invalid; models cannot be listed",
    "fetchFailed": "Failed to list models: {{error}}"
  },
  "providerKeys": {
    "expandLabel": "Manage keys",
    "multiKeyHint_one": "{{count}} key configured",
    "multiKeyHint_other": "{{count}} keys configured, used in turn",
    "corruptedHint": "Some keys are corrupted; enter them again",
    "addKey": "Add key",
    "removeKey": "Remove key",
    "customEndpoint": "The keys are sent only to {{url}}"
  },
  "ollama": {
    "warnRed": "This computer does not have enough memory for the model",
    "warnYellow": "The model may run slowly"
  },
  "errorCode": {
    "E-EXT-AI-401": "The AI key is invalid or expired",
    "E-EXT-AI-429": "Too many requests; try again later",
    "E-EXT-AI-500": "The AI service failed; try again later",
    "E-EXT-AI-TIMEOUT": "The AI service timed out",
    "E-EXT-AI-QUOTA": "The AI quota is used up",
    "E-EXT-AI-CONTENT_FILTER": "The AI service's safety filter blocked the content",
    "E-EXT-AI-NETWORK": "Cannot reach the AI service; check the network",
    "E-EXT-AI-DISABLED": "AI features are off",
    "E-EXT-AI-UNIMPLEMENTED": "The provider does not support this",
    "E-EXT-AI-ENDPOINT_CHANGED": "The service address changed; set it up again",
    "E-EXT-AI-UNKNOWN": "The AI service hit an unknown error"
  },
  "rag": {
    "open": "Ask the library",
    "close": "Close",
    "pin": "Pin",
    "unpin": "Unpin",
    "send": "Send",
    "placeholder": "Ask the library, e.g. \"Which questions test monotonicity with derivatives?\"",
    "ollamaHint": "Answers may be slow with a local model",
    "cost": "Cost: ¥{{cost}}",
    "thinking": "Thinking…",
    "truncated": "The answer was too long and was cut off",
    "reusedHistory": "Continuing the earlier conversation",
    "invalidCitation": "The cited question does not exist: {{id}}",
    "notEnabled": "AI is switched off in Settings; turn it on under Settings → AI integration first",
    "askFailed": "The question failed: {{error}}"
  }
};
