// ProbeRecord: the renderer probe's record file, its folder and the finalisation that writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "avatar_runtime/probe_state.h"
#include "common/error.h"

namespace client::avatar {

// The record's folder in the application data folder, and its file name there.
inline constexpr std::string_view kProbeRecordFolderName = "renderer-worker-probe";
inline constexpr std::string_view kProbeRecordFileName = "last-renderer-probe.json";

// The record of a session as it is written: every object's keys in ascending byte order,
// two-space indentation, empty arrays as "[]", no newline after the closing brace.
std::string probe_record_text(const ProbeSession& session);

// The record folder of the application `app_identifier`: its application data folder joined with
// kProbeRecordFolderName; "renderer_probe_storage" when the data folder cannot be resolved.
common::Expected<std::string> probe_record_dir(std::string_view app_identifier);

// Removes what record writes cut short left in `record_dir` (each write stages the record under a
// temporary name of its own, and a process that ends mid-write leaves that file behind): the
// entries named kProbeRecordFileName, ".tmp-" and a canonical version-4 UUID that are regular
// files of this user. Nothing else is touched, no link is followed (a record folder that is a
// link is left alone), the folder is never created, and failures are ignored. Run it only while
// this process writes no record, with the probe lock held.
void remove_stale_probe_temporaries(std::string_view record_dir);

// Finalises the open session into `record_dir`, holding the probe lock throughout, the writing
// included. No session is a success with nothing written; with `probe_id`, another session's id is
// "renderer_probe_stale" and that session stays open; a poisoned lock is
// "renderer_probe_unavailable". Otherwise the session is taken out first, so that it is gone
// whatever follows, and its record replaces the previous one whole, or the previous one stays and
// the answer is "renderer_probe_storage" (the folder, or its missing parents, cannot be made or is
// not a folder of its own; the record's name is a folder or a link; writing, flushing or renaming
// failed; or the rename could not be flushed to disk, the record then already replaced).
common::Expected<void> finish_renderer_probe(ProbeState& state,
                                             std::optional<std::string_view> probe_id,
                                             std::string_view record_dir);

}  // namespace client::avatar
