// The module functions for the file system: opening files and the calls of quillmar.os,
// each returning a future of the running loop.
#pragma once

#include <nanobind/nanobind.h>

namespace quillmar {

/// Adds open_file, adopt_file, stat, rename, unlink, rmdir, mkdir, symlink, link,
/// readlink, listdir, scandir, access, statvfs and sendfile, and the class DirStats, to
/// the module.
void add_fs_functions(nanobind::module_& m);

}  // namespace quillmar
