// The media commands of the interface: ingest a file into a question, rebuild media.db from
// the files on disk, and report the store's integrity.
//
//   auto r = kovrin::app::ingest_media(library, "q1", "/home/t/clip.mp4", "clip.mp4");
//   // {"placement":"shared","logicalName":"clip.mp4","writtenAt":"…","deduped":false,
//   //  "hash":"3f2a9c0d1e2b"}
//
// Failures are AppError values: ingest errors by their code (E-MEDIA-INGEST-READ, …; write
// failures by errno: EACCES/EPERM → E-FILE-LOCKED, ENOSPC/EDQUOT and writes that stop short
// → E-FILE-DISKFULL, others → E-FILE-WRITE); a library that is not a folder and database
// failures become E-CMD-IO.
#pragma once

#include <expected>
#include <string>

#include "app/error/app_error.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

// The application error of a failed ingest.
AppError media_ingest_app_error(const MediaIngestError& e);

// {placement, logicalName, writtenAt, deduped, hash (null for entity)}.
std::expected<json::Value, AppError> ingest_media(const std::string& library,
                                                  const std::string& question_id,
                                                  const std::string& source_path,
                                                  const std::string& logical_name);

// Empties and refills media.db from the store's objects (12-digit lower-hex names) and the
// questions' pointers (in "<id>.q" folders, naming a present object), under the store lock,
// in one transaction; counts recomputed. Replies {objects, refs}.
std::expected<json::Value, AppError> ensure_media_db(const std::string& library);

// Counts broken, invalid and orphan entries, with the first 5 paths of each: {broken,
// invalid, orphan, brokenExamples, invalidExamples, orphanExamples}. Reads files only.
std::expected<json::Value, AppError> scan_media_integrity(const std::string& library);

}  // namespace kovrin::app
