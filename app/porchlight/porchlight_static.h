// The static client files: where they live and which request paths reach
// them.
//
// Thread-safe: the directory settings are guarded by one mutex; everything
// else is pure apart from file-system reads.
//
// Directories: FRONTEND_DIR is, in this order of preference, the directory
// named by TBY_FRONTEND_DIR (read once, at first use), the "frontend"
// directory of the first directory at or above the running program's own
// directory that holds both "app" and "frontend", or the "frontend"
// directory of the source tree this file was compiled from; symbolic links
// resolved. DIST_DIR and JS_DIR are its "dist" and "js".
//
// Served paths (exact, case-sensitive): "/" and "/index.html" give
// dist/index.html, "/favicon.ico" dist/favicon.ico; "/css/", "/images/",
// "/assets/", "/static/" map to the same directories under dist; "/js/" maps
// under JS_DIR. Nothing else is served, there is no index fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tby::porchlight {

struct StaticDirs {
  std::string frontend;  // FRONTEND_DIR
  std::string dist;      // DIST_DIR
  std::string js;        // JS_DIR
};

// The current directory settings (found at first use, see above).
StaticDirs static_dirs();
// Replaces the settings (tests, hosts with another layout).
void set_static_dirs(StaticDirs dirs);

// The dist root and the js root: DIST_DIR (JS_DIR), or FRONTEND_DIR's "dist"
// ("js") when the setting is not a directory and that one is; both made
// absolute against the working directory by text alone (".", ".." and
// repeated "/" resolved, symbolic links not).
std::pair<std::string, std::string> static_roots();

// "/" followed by `path` made absolute and normalised as text (see
// static_roots).
std::string absolute_text_path(std::string_view path);

// The content type of a file name by its extension: the part of the last
// name from its last dot, lower-cased; none when the name has no dot or only
// dots before its last one. Unknown or none: "application/octet-stream".
std::string_view content_type_for(std::string_view file_path);

// The file to send for a GET or HEAD of this path, or nullopt when the path
// is not served: a raw path with a backslash or "%5c" / "%2f" (any letter
// case), a path outside the served shapes, or a target that escapes its
// root or is not an existing regular file (a link to one counts).
std::optional<std::string> resolve_static_file(std::string_view raw_path,
                                               std::string_view norm_path);

}  // namespace tby::porchlight
