// Every namespace of the zh-CN texts.
import commonTexts from "./common";
import errorsTexts from "./errors";
import authTexts from "./auth";
import libraryTexts from "./library";
import editorTexts from "./editor";
import importTexts from "./import";
import examTexts from "./exam";
import settingsTexts from "./settings";
import aiTexts from "./ai";
import SharedTermsTexts from "./SharedTerms";

export const zhCN = { common: commonTexts, errors: errorsTexts, auth: authTexts, library: libraryTexts, editor: editorTexts, import: importTexts, exam: examTexts, settings: settingsTexts, ai: aiTexts, SharedTerms: SharedTermsTexts };
