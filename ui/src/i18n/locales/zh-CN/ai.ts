// The zh-CN texts of the ai namespace.
export default {
  "localProbe": {
    "refused": "连接被拒绝，那里没有在运行的服务",
    "status": "它以 HTTP {{status}} 作答，不是模型列表",
    "timeout": "在时限内没有应答",
    "host": "找不到这个主机",
    "noAnswer": "没有得到应答"
  },
  "ollamaSection": {
    "title": "Ollama（本地）",
    "connected": "已连接",
    "notDetected": "未检测到 Ollama",
    "notDetectedAt": "在 {{endpoint}} 未检测到 Ollama",
    "notDetectedReason": "该地址没有应答模型列表：{{error}}",
    "advancedDivider": "高级",
    "endpointAria": "Ollama 地址",
    "redetect": "重新检测"
  },
  "lmStudioSection": {
    "title": "LM Studio（本地）",
    "connected": "已连接",
    "notDetected": "未检测到 LM Studio",
    "notDetectedAt": "在 {{endpoint}} 未检测到 LM Studio",
    "notDetectedReason": "该地址没有应答模型列表：{{error}}",
    "endpointAria": "LM Studio 地址",
    "redetect": "重新检测",
    "authRequired": "需要令牌",
    "endpointChanged": "地址已变更",
    "authHint": "LM Studio 开启了身份验证，请填写令牌",
    "authRejectedHint": "令牌被拒绝，请检查后重新填写",
    "endpointChangedHint": "地址变更后已清除旧令牌，请重新填写",
    "tokenAria": "LM Studio 令牌",
    "tokenPlaceholder": "粘贴令牌",
    "tokenPlaceholderConfigured": "已保存令牌（输入以替换）",
    "tokenSave": "保存",
    "tokenClear": "清除",
    "tokenConfigured": "已配置令牌",
    "keychainUnavailable": "系统钥匙串不可用",
    "keychainUnavailableHint": "无法安全保存令牌，请检查系统的密钥服务"
  },
  "hero": {
    "title": "AI 助手",
    "subtitle": "为题目生成解析、变式与分类"
  },
  "cards": {
    "basic": "基本设置",
    "keys": "API 密钥",
    "customProviders": "自定义服务"
  },
  "overview": {
    "summary": "{{configured}} / {{total}} 个服务已配置",
    "online": "在线",
    "offline": "离线",
    "configured": "已配置",
    "unconfiguredItem": "{{name}} 未配置",
    "corruptedItem": "{{name}} 的密钥已损坏",
    "localOnline": "本地模型在线",
    "localOffline": "本地模型离线"
  },
  "providerKeyForm": {
    "getApiKey": "获取 API 密钥"
  },
  "milmEndpoint": {
    "title": "自定义接口地址",
    "placeholder": "https://example.com/v1",
    "description": "兼容 OpenAI 接口的服务地址",
    "saved": "接口地址已保存",
    "saveFailed": "保存接口地址失败：{{error}}"
  },
  "adminLogs": {
    "title": "AI 调用日志",
    "description": "最近的 AI 请求与回复",
    "refresh": "刷新",
    "filterLabel": "筛选",
    "filterPlaceholder": "按命令或模型筛选",
    "query": "查询",
    "empty": "暂无日志",
    "prompt": "请求",
    "response": "回复"
  },
  "result": {
    "stage": "学段",
    "chapter": "章节",
    "knowledge": "知识点",
    "difficulty": "难度",
    "solution": "解答",
    "analysis": "解析",
    "keyPoints": "要点",
    "noIssues": "未发现问题"
  },
  "toast": {
    "saveFailed": "保存失败：{{error}}",
    "switchProviderFailed": "切换服务失败：{{error}}",
    "saveDefaultModelFailed": "保存默认模型失败：{{error}}",
    "updateOllamaEndpointFailed": "更新 Ollama 地址失败：{{error}}",
    "updateLmStudioEndpointFailed": "更新 LM Studio 地址失败：{{error}}",
    "consentEnabled": "AI 功能已开启",
    "consentDisabled": "AI 功能已关闭",
    "loadSettingsFailed": "加载 AI 设置失败：{{error}}",
    "keysSaved": "已保存 {{count}} 个密钥",
    "keyCleared": "密钥已清除",
    "keyPoolPingOk": "{{count}} 个密钥均可用",
    "keyPoolPingPartial": "{{ok}} / {{count}} 个密钥可用",
    "keyPingFailed": "密钥验证失败：{{error}}",
    "clearFailed": "清除失败：{{error}}",
    "loadCustomProvidersFailed": "加载自定义服务失败：{{error}}",
    "customProviderSaved": "自定义服务已保存",
    "customProviderPingFailed": "自定义服务连接失败：{{error}}",
    "customProviderDeleted": "自定义服务已删除",
    "deleteFailed": "删除失败：{{error}}",
    "lmStudioTokenSaved": "LM Studio 令牌已保存",
    "lmStudioTokenCleared": "LM Studio 令牌已清除",
    "saveLmStudioTokenFailed": "保存 LM Studio 令牌失败：{{error}}",
    "clearLmStudioTokenFailed": "清除 LM Studio 令牌失败：{{error}}"
  },
  "state": {
    "retry": "重试",
    "loading": "加载中…",
    "keyStored": "已保存密钥",
    "keysStored": "已保存 {{count}} 个密钥",
    "keyMissing": "未配置密钥",
    "keyCorrupted": "密钥已损坏，请重新填写",
    "customProvidersHint": "接入兼容 OpenAI 接口的其他服务",
    "customProvidersEmpty": "暂无自定义服务",
    "add": "添加",
    "edit": "编辑",
    "delete": "删除",
    "save": "保存",
    "verify": "验证",
    "clear": "清除",
    "cancel": "取消",
    "keyPlaceholderStored": "已保存密钥（输入以替换）",
    "namePlaceholder": "服务名称",
    "baseUrlPlaceholder": "接口地址",
    "modelPlaceholder": "模型名称"
  },
  "consent": {
    "label": "开启 AI 功能",
    "hint": "开启后，题目内容会发送给你选择的 AI 服务"
  },
  "defaultProvider": {
    "label": "默认服务",
    "option": "{{name}}",
    "customRemoved": "自定义服务「{{name}}」已删除，默认服务改回 {{fallback}}",
    "customMissing": "自定义服务「{{name}}」已不存在，请另选默认服务"
  },
  "defaultModel": {
    "label": "默认模型",
    "hint": "未指定时自动选择合适的模型",
    "auto": "自动",
    "stale": "模型列表可能已过期",
    "recommended": "推荐",
    "refresh": "刷新模型列表",
    "updatedJustNow": "刚刚更新",
    "updatedAgo": "{{time}}前更新",
    "updatedOffline": "离线，显示缓存的列表",
    "keyInvalid": "密钥无效，无法获取模型列表",
    "fetchFailed": "获取模型列表失败：{{error}}"
  },
  "providerKeys": {
    "expandLabel": "管理密钥",
    "multiKeyHint": "已配置 {{count}} 个密钥，轮流使用",
    "corruptedHint": "部分密钥已损坏，请重新填写",
    "addKey": "添加密钥",
    "removeKey": "移除密钥",
    "customEndpoint": "密钥只发往 {{url}}"
  },
  "ollama": {
    "warnRed": "本机内存不足以运行该模型",
    "warnYellow": "该模型可能运行较慢"
  },
  "errorCode": {
    "E-EXT-AI-401": "AI 密钥无效或已过期",
    "E-EXT-AI-429": "请求过于频繁，请稍后重试",
    "E-EXT-AI-500": "AI 服务出错，请稍后重试",
    "E-EXT-AI-TIMEOUT": "AI 服务响应超时",
    "E-EXT-AI-QUOTA": "AI 额度已用尽",
    "E-EXT-AI-CONTENT_FILTER": "内容被 AI 服务的安全策略拦截",
    "E-EXT-AI-NETWORK": "无法连接 AI 服务，请检查网络",
    "E-EXT-AI-DISABLED": "AI 功能未开启",
    "E-EXT-AI-UNIMPLEMENTED": "该服务不支持此功能",
    "E-EXT-AI-ENDPOINT_CHANGED": "服务地址已变更，请重新配置",
    "E-EXT-AI-UNKNOWN": "AI 服务出现未知错误"
  },
  "rag": {
    "open": "题库问答",
    "close": "关闭问答",
    "pin": "固定",
    "unpin": "取消固定",
    "send": "发送",
    "placeholder": "向题库提问，如“哪些题考查了导数的单调性？”",
    "ollamaHint": "使用本地模型时回答可能较慢",
    "cost": "本次花费 ¥{{cost}}",
    "thinking": "思考中…",
    "truncated": "回答过长，已截断",
    "reusedHistory": "已沿用之前的对话",
    "invalidCitation": "引用的题目不存在：{{id}}",
    "notEnabled": "AI 已在设置中关闭，请先到「设置 → AI 集成」开启",
    "askFailed": "提问失败：{{error}}"
  }
};
