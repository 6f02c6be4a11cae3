// The commands the interface sends to the back end: each name with the argument keys it sends
// (the same table as commandArgs.json, which the shell's own tests read), TypeScript types over
// it, and the values filled in for keys a caller leaves out. Commands whose handlers are not in
// the program yet are typed all the same; the dispatcher answers them "Command … not found".
//
//   const ids = await invokeCommand("search", { query: { selKind: "all", sort: "", types: [] } });

export type NoArgs = Record<string, never>;

export interface TelemetryEvent {
  event: string;
  distinct_id: string;
  properties: Record<string, unknown>;
}

/** The search request; undefined keys are left out of the call. */
export interface BrowseQuery {
  subject?: string;
  selKind?: string;
  selValue?: string;
  folderId?: string;
  typeFilter?: string;
  query?: string;
  excludeIds?: string[];
  seed?: number;
  limit?: number;
  sort?: string;
  chapter?: string;
  year?: number;
  score?: number;
  yearMin?: number;
  yearMax?: number;
  scoreMin?: number;
  scoreMax?: number;
  difficultyMin?: number;
  difficultyMax?: number;
  accuracyMin?: number;
  accuracyMax?: number;
  types?: string[];
  hasAnswer?: boolean;
  hasAnalysis?: boolean;
  hasImage?: boolean;
  hasTable?: boolean;
  hasMedia?: boolean;
  source?: string;
  knowledgePoint?: string;
  knowledgePoints?: string[];
  knowledgePointMode?: string;
  tags?: string[];
  tagMode?: string;
  excludeTags?: string[];
}

export interface RenderOpts {
  allowMissing?: boolean;
  keepIntermediates?: boolean;
  variantOverride?: string | null;
}

export interface ScanReport {
  count: number;
  skipped: number;
  duplicateId: unknown;
  invalidUtf8Files: unknown;
}

export interface QuestionRaw {
  qid: string;
  raw: string;
}

/** One row of `import_estimate_windows`: a file and the AI windows its import will take. */
export interface ImportWindowEstimate {
  file: string;
  window_count: number;
  estimated_tokens: number;
}

export interface RichBlockReply {
  pngPath: string;
  warm?: boolean;
}

/** Argument object of every command the interface calls. */
export interface CommandArgMap {
  telemetry_record_app_start: NoArgs;
  telemetry_capture: { event: TelemetryEvent };
  telemetry_set_consent: { value: boolean };
  telemetry_get_consent: NoArgs;
  telemetry_consent_set: NoArgs;
  telemetry_clear_cloud: NoArgs;
  telemetry_export_history: { path: string };
  telemetry_view_history: { limit?: number };
  crash_consent_state: NoArgs;
  crash_set_consent: { consented: boolean };
  crash_send_pending: NoArgs;
  export_logs_bundle: { path: string };
  interface_log_recent: { libPath: string; limit?: number };
  log: { level: string; message: string; fields: Record<string, unknown> | null };
  dev_mode_get: NoArgs;
  dev_mode_set: { enabled: boolean };
  event_nonce: NoArgs;
  window_sync_theme: { dark: boolean };
  lint_text: { text: string };
  scan_library: { path: string };
  create_library: { location: string; name: string; subject: string; stage: string; force?: boolean };
  list_libraries: { paths: string[] };
  read_library: { path: string };
  update_library_meta: { path: string; name?: string; subject?: string; stage?: string };
  snapshot_now: { libPath: string };
  rebuild_index: { libPath: string };
  save_question: { id: string; content: string; libPath: string };
  folder_tree: { library: string };
  folder_create: { library: string; parentId: string | null; name: string };
  folder_rename: { library: string; id: string; name: string };
  folder_move: { library: string; id: string; newParentId: string | null };
  folder_delete: { library: string; id: string };
  folder_add_question: { library: string; folderId: string; qid: string };
  folder_set_question_folders: { library: string; qid: string; folderIds: string[] };
  folders_of_question: { library: string; qid: string };
  export_library: { library: string; questionIds: string[] | null; outPath: string };
  save_question_card_png: { pngBase64: string; suggestedName: string };
  subjects: NoArgs;
  facets: { subject?: string; excludeIds: string[] };
  search: { query: BrowseQuery };
  get_questions: { ids: string[] };
  accuracy_distribution: { subject: string; chapter: string | null };
  knowledge_point_aggregation: { subject: string; chapter: string | null };
  knowledge_point_trend: { subject: string; chapter: string | null };
  quality_matrix: NoArgs;
  compose_exam: { libraryRoot: string; plan: unknown };
  render_exam_pdf: { libraryRoot: string; examId: string; opts: RenderOpts };
  render_exam_pdf_from_source: { libraryRoot: string; examId: string; sourceTex: string };
  render_exam_preview: { libraryRoot: string; sessionId: string; plan: unknown };
  clear_exam_preview_session: { libraryRoot: string; sessionId: string };
  export_exam_tex: { sourceTex: string; destinationPath: string };
  copy_exam_pdf: { libraryRoot: string; sourcePath: string; destinationPath: string };
  copy_exam_tex: { libraryRoot: string; sourcePath: string; destinationPath: string };
  export_exam_bundle: { libraryRoot: string; pdfPath: string; texPath: string | null; destinationPath: string };
  save_exam_draft: { libraryRoot: string; plan: unknown };
  load_exam_draft: { libraryRoot: string; draftId: string };
  list_exam_drafts: { libraryRoot: string };
  list_exam_archives: { libraryRoot: string };
  list_exam_templates: { libraryRoot: string };
  save_exam_template: { libraryRoot: string; id: string; wire: unknown; createOnly?: boolean };
  delete_exam_template: { libraryRoot: string; id: string };
  load_exam_template: { libraryRoot: string; id: string };
  read_exam_pdf: { pdfPath: string };
  render_settings_get: NoArgs;
  render_settings_set: { engine: string };
  render_concurrency_limit: NoArgs;
  render_rich_block: { fragmentTex: string; templateDir: string; cacheDir: string };
  compose_handout: { libraryRoot: string; plan: unknown };
  render_handout_pdf: { libraryRoot: string; documentId: string };
  copy_handout_pdf: { libraryRoot: string; sourcePath: string; destinationPath: string };
  start_media_server: { library: string };
  stop_media_server: NoArgs;
  media_server_status: NoArgs;
  ingest_media: { library: string; questionId: string; sourcePath: string; logicalName: string };
  scan_media_integrity: { library: string };
  ensure_media_db: { library: string };
  resolve_media: { library: string; questionId: string; filename: string };
  import_stage_text: { libPath: string; fileName: string; content: string; intent?: string };
  import_stage_texts: { libPath: string; files: unknown[]; intent?: string };
  import_stage_files: { libPath: string; paths: string[]; aiProvider: string | null; aiModel: string | null; aiApiKey: null };
  import_estimate_windows: { paths: string[]; aiProvider: string | null; aiModel: string | null };
  import_word_extract: { libPath: string; path: string; aiProvider: string | null; aiModel: string | null; aiApiKey: null };
  import_web_fetch: { libPath: string; url: string; aiProvider: string | null; aiModel: string | null; aiApiKey: null };
  import_excel_preview: { path: string };
  import_excel_commit: { libPath: string; path: string; mapping: unknown };
  import_pack: { libPath: string; packPath: string };
  import_list_pending: { libPath: string };
  import_approve: { libPath: string; itemId: string; reassignId: string | null; markReview?: boolean };
  import_discard: { libPath: string; itemId: string };
  import_update_pending: { libPath: string; itemId: string; tex: string };
  import_update_ocr_region: { libPath: string; itemId: string; region: unknown };
  import_ocr_reprocess: { libPath: string; itemId: string; action: string; ocrProvider: string; aiProvider: string | null; aiModel: string | null; aiApiKey: string | null; templateDir: string | null; cacheDir: string | null };
  import_resplit: { libPath: string; itemId: string; aiProvider: string | null; aiModel: string | null; aiApiKey: string | null; templateDir: string | null; cacheDir: string | null };
  import_history: { libPath: string; limit: number | null };
  import_batch_list_unfinished: { libPath: string };
  import_batch_dismiss: { libPath: string; batchId: string };
  import_batch_recovery_preview: { libPath: string; batchId: string };
  inbox_list: { libPath: string };
  inbox_retry: { libPath: string; itemId: string };
  inbox_batch_approve_for_review: { libPath: string; itemIds: string[] };
  inbox_complete_review: { libPath: string; questionId: string; editedTex: string };
  ocr_list_presets: NoArgs;
  ocr_custom_list: { libPath: string };
  ocr_custom_upsert: { libPath: string; config: unknown };
  ocr_custom_delete: { libPath: string; ident: string };
  ocr_key_set: { provider: string; key: string };
  ocr_key_get_masked: { provider: string };
  ocr_key_clear: { provider: string };
  ocr_settings_get: { libPath: string };
  ocr_settings_set_active_provider: { libPath: string; provider: string };
  ocr_import: { input: unknown };
  ocr_import_batch: { input: unknown };
  ai_get_settings: { libPath: string };
  ai_set_consent: { libPath: string; consented: boolean };
  ai_update_settings: { libPath: string; defaultProvider: string | null; ollamaEndpoint: string | null; lmstudioEndpoint?: string; milmEndpoint?: string; selectedModel: string | null };
  ai_set_key: { provider: string; key: string };
  ai_clear_key: { provider: string };
  ai_ping_key: { libPath: string | null; provider: string; inlineKey: string | null };
  ai_ping_key_pool: { libPath: string | null; provider: string; inlineKeys: string[] | null };
  ai_custom_list: { libPath: string };
  ai_custom_upsert: { libPath: string; config: unknown };
  ai_custom_delete: { libPath: string; ident: string };
  ai_detect_ollama: { endpoint: string | null; force?: boolean };
  ai_detect_lmstudio: { endpoint: string | null; force?: boolean };
  ai_list_models: { libPath: string | null; provider: string; force?: boolean };
  ai_invoke: { libPath: string; request: unknown };
  ai_rag_query: { libPath: string; request: unknown };
  ai_generate_tikz: { libPath: string; request: unknown };
  ai_generate_typst_figure: { libPath: string; request: unknown };
  ai_admin_logs_query: { userId: string | null; provider: string | null; status: string | null; offset?: number; limit?: number };
  mcp_get_settings: { libPath: string };
  mcp_set_enabled: { libPath: string; enabled: boolean };
  mcp_call_count: { libPath: string };
  mcp_http_start: { libPath: string };
  mcp_http_stop: NoArgs;
  mcp_http_status: { libPath: string };
  mcp_set_http_bind: { libPath: string; bind: string; confirmWord: string };
  mcp_regenerate_http_token: { libPath: string };
  http_api_get_settings: { libPath: string };
  http_api_set_enabled: { libPath: string; enabled: boolean };
  http_api_start: { libPath: string };
  http_api_status: NoArgs;
  http_api_set_bind: { libPath: string; bind: string; confirmWord: string };
  http_api_create_token: { libPath: string; name: string; scope: string };
  http_api_list_tokens: { libPath: string };
  http_api_revoke_token: { libPath: string; id: string };
  http_api_call_count: { libPath: string };
  plugin_list: { libPath: string };
  plugin_list_builtin: NoArgs;
  plugin_preview_manifest: { sourceDir: string };
  plugin_install_from_dir: { sourceDir: string; authorizedPermissions: string[] };
  plugin_install_builtin: { id: string; authorizedPermissions: string[] };
  plugin_enable: { pluginId: string };
  plugin_disable: { pluginId: string };
  plugin_uninstall: { pluginId: string };
  plugin_panel_entry_path: { pluginId: string };
  plugin_panel_invoke: { pluginId: string; libPath: string; method: string; params: unknown };
  auth_start_login: NoArgs;
  auth_get_session: NoArgs;
  auth_get_avatar: NoArgs;
  auth_logout: NoArgs;
  auth_prepare_for_update: NoArgs;
  admin_config_fetch: NoArgs;
  contribution_list: NoArgs;
  contribution_revoke: { target: unknown };
  wechat_bind_request_qrcode: NoArgs;
  wechat_bind_status: NoArgs;
  wechat_subscribe_status: NoArgs;
  wechat_subscribe_authorize: NoArgs;
  wechat_unbind: NoArgs;
  wechat_set_preferences: { categories: string[] };
  wechat_notify_sync_event: { eventType: string; conflictCount: number };
  open_account_url: { action: string };
  open_doc_url: { action: string };
  open_provider_key_url: { provider: string };
  cloud_sync_register_library: { libraryPath: string };
  cloud_sync_status: { libraryPath: string };
  cloud_sync_push: { libraryPath: string };
  cloud_sync_pull: { libraryPath: string };
  cloud_sync_confirm_deletions: { libraryPath: string; localQids: string[] };
  cloud_sync_list_conflicts: NoArgs;
  cloud_sync_resolve_conflict: { cloudUuid: string; choice: string };
  list_conflicts: NoArgs;
  get_conflict: { id: string };
  resolve_conflict: { id: string; mergedText: string };
  discard_conflict_copy: { id: string };
  resolve_asset_conflict: { id: string; keep: string };
  resolve_dir_conflict: { id: string; keep: string };
  list_recoverable_deletions: NoArgs;
  restore_from_backup: { id: string };
  dismiss_deletion: { id: string; permanent: boolean };
}

export type CommandName = keyof CommandArgMap;

/** The keys each command sends, in the order they are listed (commandArgs.json holds the same). */
export const COMMAND_KEYS = {
  telemetry_record_app_start: [],
  telemetry_capture: ["event"],
  telemetry_set_consent: ["value"],
  telemetry_get_consent: [],
  telemetry_consent_set: [],
  telemetry_clear_cloud: [],
  telemetry_export_history: ["path"],
  telemetry_view_history: ["limit"],
  crash_consent_state: [],
  crash_set_consent: ["consented"],
  crash_send_pending: [],
  export_logs_bundle: ["path"],
  interface_log_recent: ["libPath", "limit"],
  log: ["level", "message", "fields"],
  dev_mode_get: [],
  dev_mode_set: ["enabled"],
  event_nonce: [],
  window_sync_theme: ["dark"],
  lint_text: ["text"],
  scan_library: ["path"],
  create_library: ["location", "name", "subject", "stage", "force"],
  list_libraries: ["paths"],
  read_library: ["path"],
  update_library_meta: ["path", "name", "subject", "stage"],
  snapshot_now: ["libPath"],
  rebuild_index: ["libPath"],
  save_question: ["id", "content", "libPath"],
  folder_tree: ["library"],
  folder_create: ["library", "parentId", "name"],
  folder_rename: ["library", "id", "name"],
  folder_move: ["library", "id", "newParentId"],
  folder_delete: ["library", "id"],
  folder_add_question: ["library", "folderId", "qid"],
  folder_set_question_folders: ["library", "qid", "folderIds"],
  folders_of_question: ["library", "qid"],
  export_library: ["library", "questionIds", "outPath"],
  save_question_card_png: ["pngBase64", "suggestedName"],
  subjects: [],
  facets: ["subject", "excludeIds"],
  search: ["query"],
  get_questions: ["ids"],
  accuracy_distribution: ["subject", "chapter"],
  knowledge_point_aggregation: ["subject", "chapter"],
  knowledge_point_trend: ["subject", "chapter"],
  quality_matrix: [],
  compose_exam: ["libraryRoot", "plan"],
  render_exam_pdf: ["libraryRoot", "examId", "opts"],
  render_exam_pdf_from_source: ["libraryRoot", "examId", "sourceTex"],
  render_exam_preview: ["libraryRoot", "sessionId", "plan"],
  clear_exam_preview_session: ["libraryRoot", "sessionId"],
  export_exam_tex: ["sourceTex", "destinationPath"],
  copy_exam_pdf: ["libraryRoot", "sourcePath", "destinationPath"],
  copy_exam_tex: ["libraryRoot", "sourcePath", "destinationPath"],
  export_exam_bundle: ["libraryRoot", "pdfPath", "texPath", "destinationPath"],
  save_exam_draft: ["libraryRoot", "plan"],
  load_exam_draft: ["libraryRoot", "draftId"],
  list_exam_drafts: ["libraryRoot"],
  list_exam_archives: ["libraryRoot"],
  list_exam_templates: ["libraryRoot"],
  save_exam_template: ["libraryRoot", "id", "wire", "createOnly"],
  delete_exam_template: ["libraryRoot", "id"],
  load_exam_template: ["libraryRoot", "id"],
  read_exam_pdf: ["pdfPath"],
  render_settings_get: [],
  render_settings_set: ["engine"],
  render_concurrency_limit: [],
  render_rich_block: ["fragmentTex", "templateDir", "cacheDir"],
  compose_handout: ["libraryRoot", "plan"],
  render_handout_pdf: ["libraryRoot", "documentId"],
  copy_handout_pdf: ["libraryRoot", "sourcePath", "destinationPath"],
  start_media_server: ["library"],
  stop_media_server: [],
  media_server_status: [],
  ingest_media: ["library", "questionId", "sourcePath", "logicalName"],
  scan_media_integrity: ["library"],
  ensure_media_db: ["library"],
  resolve_media: ["library", "questionId", "filename"],
  import_stage_text: ["libPath", "fileName", "content", "intent"],
  import_stage_texts: ["libPath", "files", "intent"],
  import_stage_files: ["libPath", "paths", "aiProvider", "aiModel", "aiApiKey"],
  import_estimate_windows: ["paths", "aiProvider", "aiModel"],
  import_word_extract: ["libPath", "path", "aiProvider", "aiModel", "aiApiKey"],
  import_web_fetch: ["libPath", "url", "aiProvider", "aiModel", "aiApiKey"],
  import_excel_preview: ["path"],
  import_excel_commit: ["libPath", "path", "mapping"],
  import_pack: ["libPath", "packPath"],
  import_list_pending: ["libPath"],
  import_approve: ["libPath", "itemId", "reassignId", "markReview"],
  import_discard: ["libPath", "itemId"],
  import_update_pending: ["libPath", "itemId", "tex"],
  import_update_ocr_region: ["libPath", "itemId", "region"],
  import_ocr_reprocess: ["libPath", "itemId", "action", "ocrProvider", "aiProvider", "aiModel", "aiApiKey", "templateDir", "cacheDir"],
  import_resplit: ["libPath", "itemId", "aiProvider", "aiModel", "aiApiKey", "templateDir", "cacheDir"],
  import_history: ["libPath", "limit"],
  import_batch_list_unfinished: ["libPath"],
  import_batch_dismiss: ["libPath", "batchId"],
  import_batch_recovery_preview: ["libPath", "batchId"],
  inbox_list: ["libPath"],
  inbox_retry: ["libPath", "itemId"],
  inbox_batch_approve_for_review: ["libPath", "itemIds"],
  inbox_complete_review: ["libPath", "questionId", "editedTex"],
  ocr_list_presets: [],
  ocr_custom_list: ["libPath"],
  ocr_custom_upsert: ["libPath", "config"],
  ocr_custom_delete: ["libPath", "ident"],
  ocr_key_set: ["provider", "key"],
  ocr_key_get_masked: ["provider"],
  ocr_key_clear: ["provider"],
  ocr_settings_get: ["libPath"],
  ocr_settings_set_active_provider: ["libPath", "provider"],
  ocr_import: ["input"],
  ocr_import_batch: ["input"],
  ai_get_settings: ["libPath"],
  ai_set_consent: ["libPath", "consented"],
  ai_update_settings: ["libPath", "defaultProvider", "ollamaEndpoint", "lmstudioEndpoint", "milmEndpoint", "selectedModel"],
  ai_set_key: ["provider", "key"],
  ai_clear_key: ["provider"],
  ai_ping_key: ["libPath", "provider", "inlineKey"],
  ai_ping_key_pool: ["libPath", "provider", "inlineKeys"],
  ai_custom_list: ["libPath"],
  ai_custom_upsert: ["libPath", "config"],
  ai_custom_delete: ["libPath", "ident"],
  ai_detect_ollama: ["endpoint", "force"],
  ai_detect_lmstudio: ["endpoint", "force"],
  ai_list_models: ["libPath", "provider", "force"],
  ai_invoke: ["libPath", "request"],
  ai_rag_query: ["libPath", "request"],
  ai_generate_tikz: ["libPath", "request"],
  ai_generate_typst_figure: ["libPath", "request"],
  ai_admin_logs_query: ["userId", "provider", "status", "offset", "limit"],
  mcp_get_settings: ["libPath"],
  mcp_set_enabled: ["libPath", "enabled"],
  mcp_call_count: ["libPath"],
  mcp_http_start: ["libPath"],
  mcp_http_stop: [],
  mcp_http_status: ["libPath"],
  mcp_set_http_bind: ["libPath", "bind", "confirmWord"],
  mcp_regenerate_http_token: ["libPath"],
  http_api_get_settings: ["libPath"],
  http_api_set_enabled: ["libPath", "enabled"],
  http_api_start: ["libPath"],
  http_api_status: [],
  http_api_set_bind: ["libPath", "bind", "confirmWord"],
  http_api_create_token: ["libPath", "name", "scope"],
  http_api_list_tokens: ["libPath"],
  http_api_revoke_token: ["libPath", "id"],
  http_api_call_count: ["libPath"],
  plugin_list: ["libPath"],
  plugin_list_builtin: [],
  plugin_preview_manifest: ["sourceDir"],
  plugin_install_from_dir: ["sourceDir", "authorizedPermissions"],
  plugin_install_builtin: ["id", "authorizedPermissions"],
  plugin_enable: ["pluginId"],
  plugin_disable: ["pluginId"],
  plugin_uninstall: ["pluginId"],
  plugin_panel_entry_path: ["pluginId"],
  plugin_panel_invoke: ["pluginId", "libPath", "method", "params"],
  auth_start_login: [],
  auth_get_session: [],
  auth_get_avatar: [],
  auth_logout: [],
  auth_prepare_for_update: [],
  admin_config_fetch: [],
  contribution_list: [],
  contribution_revoke: ["target"],
  wechat_bind_request_qrcode: [],
  wechat_bind_status: [],
  wechat_subscribe_status: [],
  wechat_subscribe_authorize: [],
  wechat_unbind: [],
  wechat_set_preferences: ["categories"],
  wechat_notify_sync_event: ["eventType", "conflictCount"],
  open_account_url: ["action"],
  open_doc_url: ["action"],
  open_provider_key_url: ["provider"],
  cloud_sync_register_library: ["libraryPath"],
  cloud_sync_status: ["libraryPath"],
  cloud_sync_push: ["libraryPath"],
  cloud_sync_pull: ["libraryPath"],
  cloud_sync_confirm_deletions: ["libraryPath", "localQids"],
  cloud_sync_list_conflicts: [],
  cloud_sync_resolve_conflict: ["cloudUuid", "choice"],
  list_conflicts: [],
  get_conflict: ["id"],
  resolve_conflict: ["id", "mergedText"],
  discard_conflict_copy: ["id"],
  resolve_asset_conflict: ["id", "keep"],
  resolve_dir_conflict: ["id", "keep"],
  list_recoverable_deletions: [],
  restore_from_backup: ["id"],
  dismiss_deletion: ["id", "permanent"],
} as const satisfies { readonly [N in CommandName]: readonly (keyof CommandArgMap[N])[] };

// Compile-time guard: every key of a command's argument type is in its key list, and every
// command of the key table has an argument type.
type Missing<N extends CommandName> = string extends keyof CommandArgMap[N]
  ? never // NoArgs
  : Exclude<keyof CommandArgMap[N], (typeof COMMAND_KEYS)[N][number]>;
type Unlisted = { [N in CommandName]: [Missing<N>] extends [never] ? never : N }[CommandName];
type Untyped = Exclude<keyof typeof COMMAND_KEYS, CommandName>;
const everyKeyListed: [Unlisted | Untyped] extends [never] ? true : Unlisted | Untyped = true;
void everyKeyListed;

/** Results the interface reads; commands not named here answer `unknown`. */
export interface CommandResultMap {
  event_nonce: string;
  scan_library: string;
  search: string[];
  get_questions: QuestionRaw[];
  render_concurrency_limit: number;
  render_rich_block: RichBlockReply;
  resolve_media: string;
  read_exam_pdf: ArrayBuffer;
  import_estimate_windows: ImportWindowEstimate[];
  plugin_panel_entry_path: string;
  telemetry_get_consent: boolean;
  telemetry_consent_set: boolean;
  save_question_card_png: string | null;
  log: null;
}

/** The argument list of a call: commands whose keys are all optional may be called without one. */
export type ArgsParam<N extends CommandName> = {} extends CommandArgMap[N] ? [args?: CommandArgMap[N]] : [args: CommandArgMap[N]];

export type CommandResult<N extends CommandName> = N extends keyof CommandResultMap ? CommandResultMap[N] : unknown;

/** The value sent for a key the caller leaves out ("false unless given", "50 unless given"). */
const ARG_DEFAULTS: { readonly [N in CommandName]?: Partial<CommandArgMap[N]> } = {
  telemetry_view_history: { limit: 50 },
  interface_log_recent: { limit: 50 },
  create_library: { force: false },
  import_approve: { markReview: false },
  ai_detect_ollama: { force: false },
  ai_detect_lmstudio: { force: false },
  ai_list_models: { force: false },
  ai_admin_logs_query: { offset: 0, limit: 100 },
};

/** The argument object as sent: defaults filled in, undefined keys left out. */
export function prepareArgs(name: string, args: object | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const defaults = (ARG_DEFAULTS as Record<string, Record<string, unknown> | undefined>)[name];
  if (defaults) Object.assign(out, defaults);
  if (args) {
    for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  }
  return out;
}
