// The zh-CN texts of the errors namespace.
export default {
  "unknown": "发生未知错误，请重试或联系支持",
  "panic": "程序发生了一个未预期的错误：{{message}}",
  "ui": {
    "blockingTitle": "需要处理的问题",
    "acknowledge": "我知道了",
    "notificationCenterLabel": "错误通知中心",
    "notificationsTitle": "错误通知",
    "clearNotifications": "清空通知",
    "clear": "清空",
    "closeNotificationCenter": "关闭通知中心",
    "noNotifications": "暂无通知",
    "notification": "通知",
    "problemsTitle": "问题",
    "statusNotificationsLabel": "错误通知",
    "notificationsCount": "错误通知 {{count}}",
    "libraryLoadFailed": "题目列表加载失败：{{message}}",
    "crashTitle": "程序发生了一个未预期的错误",
    "crashNoDetail": "无更多错误细节。",
    "crashVersion": "版本",
    "crashReload": "重新加载",
    "crashDismiss": "返回首页"
  },
  "export": {
    "title": "日志导出",
    "description": "打包最近 7 天本地日志（已脱敏，不含题目内容与密钥）+ 设备元信息，供支持人员定位问题。",
    "button": "导出日志（zip）",
    "dialogTitle": "导出日志",
    "dialogDescBefore": "将打包最近 7 天日志（",
    "redacted": "已脱敏",
    "dialogDescAfter": "）+ 设备元信息。日志不包含题目内容与任何密钥，仅供支持人员定位问题。",
    "itemJsonl": "JSONL 日志按天归档",
    "itemManifest": "manifest.json（设备匿名 hash、App 版本、错误统计）",
    "itemRepro": "repro.md（复现步骤模板）",
    "itemLocalOnly": "文件保存在你选择的位置，App 不自动上传任何内容",
    "cancel": "取消",
    "confirm": "选择位置并导出",
    "success": "已导出日志：{{entryCount}} 条日志，{{fileCount}} 个文件（已脱敏）",
    "failed": "导出日志失败：{{message}}"
  },
  "cmd": {
    "io": "操作失败，请检查路径或权限",
    "lock": "题库锁已损坏，请重启应用",
    "mobileUnsupported": "此操作在移动端暂不支持，请在桌面端完成后随库同步",
    "renderSandboxUnavailable": "为保护本机文件，当前设备未启用富块渲染所需的安全隔离器",
    "renderFailed": "富块渲染失败，详见块内诊断",
    "invalidRenderEngine": "不支持的渲染引擎，请在设置的渲染引擎中选择 Typst 或 XeLaTeX"
  },
  "legacy": {
    "cmd_io": "操作失败，请检查路径或权限",
    "cmd_lock": "题库锁已损坏，请重启应用",
    "cmd_parse": "解析失败，请检查内容格式",
    "cmd_import": "导入失败",
    "bg_render": "后台渲染失败",
    "bg_index": "后台重建索引失败",
    "bg_snapshot": "后台快照失败",
    "file_diskfull": "磁盘空间不足，请清理后重试",
    "file_conflict": "检测到文件冲突副本，请手动合并",
    "file_locked": "文件被占用或权限不足",
    "file_write": "写入失败，请检查磁盘与权限",
    "file_missingid": "题目缺少 META id，请补全后重试",
    "file_invalid_utf8": "文件含非 UTF-8 字节，请先转码为 UTF-8",
    "file_renamed": "库目录已被重命名",
    "ext_timeout": "外部服务调用超时",
    "ext_quota": "额度已用尽",
    "ext_401": "身份验证失败，请重新登录或检查凭据",
    "ext_updater": "检查更新失败",
    "panic_unknown": "程序发生了一个未预期的错误"
  },
  "file": {
    "conflictedCopy": "检测到文件冲突副本，请手动合并",
    "diskFull": "磁盘空间不足，请清理后重试",
    "locked": "文件被占用或权限不足",
    "renamed": "库目录已被重命名",
    "invalidUtf8": "文件含非 UTF-8 字节，请先转码为 UTF-8",
    "missingId": "题目缺少 META id，请补全后重试",
    "writeFailed": "写入失败，请检查磁盘与权限",
    "corruptLibrary": "题库已损坏或版本过高"
  },
  "media": {
    "ingest_read": "读取媒体源文件失败",
    "ingest_db": "媒体索引写入失败",
    "invalid_name": "媒体文件名不合法"
  },
  "folders": {
    "read": "读取文件夹结构失败",
    "write": "保存文件夹结构失败",
    "sync": "文件夹索引同步失败",
    "create": "新建文件夹失败",
    "rename": "文件夹重命名失败",
    "move": "移动文件夹失败",
    "delete": "删除文件夹失败",
    "add": "添加题目到文件夹失败",
    "remove": "从文件夹移除题目失败",
    "set": "设置题目所属文件夹失败",
    "of": "查询题目所属文件夹失败"
  },
  "ocr": {
    "cmd_ocr_provider": "识别服务出错，请在设置的 OCR 页检查服务与密钥后重试",
    "cmd_ocr_timeout": "识别超时，请重试或换一个识别服务",
    "cmd_ocr_failed": "识别失败，请重试",
    "cmd_ocr_ai_split": "AI 拆分题目失败，请检查 AI 设置后重试",
    "cmd_ocr_lint": "识别出的题目格式有误，请在收件箱中修改后入库",
    "cmd_ocr_dup": "题库中已有这道题",
    "cmd_ocr_low_quality": "识别置信度过低，请仔细校对",
    "cmd_ocr_unimplemented": "暂不支持这个识别服务，请换一个",
    "cmd_ocr_unknown": "识别出现未知错误，请重试，或导出日志联系支持"
  },
  "account": {
    "notSignedIn": "尚未登录，请先在设置的“账户”页登录后重试"
  }
};
