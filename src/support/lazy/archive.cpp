// libarchive, loaded on the first archive unpacked (see
// support/lazy_library.h). Only the functions our code calls, each with the
// header's own declaration. The entry and data functions are reached only
// through an archive that archive_read_new() made, so when the library is
// missing they are never called in earnest; they still fail safely.
#include <archive.h>
#include <archive_entry.h>

#include "support/lazy_library.h"

namespace {

bc::LazyLibrary& archive_library = *new bc::LazyLibrary("libarchive.so.13", "to unpack archives");

}  // namespace

extern "C" {

struct archive* archive_read_new(void) {
    BC_LAZY_REAL(archive_library, archive_read_new);
    return real ? real() : nullptr;
}

struct archive* archive_write_disk_new(void) {
    BC_LAZY_REAL(archive_library, archive_write_disk_new);
    return real ? real() : nullptr;
}

int archive_read_support_filter_all(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_read_support_filter_all);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_all(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_read_support_format_all);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buffer, size_t size) {
    BC_LAZY_REAL(archive_library, archive_read_open_memory);
    return real ? real(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    BC_LAZY_REAL(archive_library, archive_read_next_header);
    return real ? real(a, entry) : ARCHIVE_FATAL;
}

int archive_read_data_block(struct archive* a, const void** buffer, size_t* size,
                            la_int64_t* offset) {
    BC_LAZY_REAL(archive_library, archive_read_data_block);
    return real ? real(a, buffer, size, offset) : ARCHIVE_FATAL;
}

int archive_read_free(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_read_free);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_write_disk_set_options(struct archive* a, int flags) {
    BC_LAZY_REAL(archive_library, archive_write_disk_set_options);
    return real ? real(a, flags) : ARCHIVE_FATAL;
}

int archive_write_header(struct archive* a, struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_write_header);
    return real ? real(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_write_data_block(struct archive* a, const void* buffer, size_t size,
                                    la_int64_t offset) {
    BC_LAZY_REAL(archive_library, archive_write_data_block);
    return real ? real(a, buffer, size, offset) : ARCHIVE_FATAL;
}

int archive_write_finish_entry(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_write_finish_entry);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_write_close(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_write_close);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_write_free(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_write_free);
    return real ? real(a) : ARCHIVE_FATAL;
}

const char* archive_error_string(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_error_string);
    return real ? real(a) : "The archive library could not be loaded";
}

int archive_errno(struct archive* a) {
    BC_LAZY_REAL(archive_library, archive_errno);
    return real ? real(a) : 0;
}

const char* archive_entry_pathname(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_pathname);
    return real ? real(entry) : nullptr;
}

void archive_entry_set_pathname(struct archive_entry* entry, const char* path) {
    BC_LAZY_REAL(archive_library, archive_entry_set_pathname);
    if (real) real(entry, path);
}

const char* archive_entry_hardlink(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_hardlink);
    return real ? real(entry) : nullptr;
}

void archive_entry_set_hardlink(struct archive_entry* entry, const char* path) {
    BC_LAZY_REAL(archive_library, archive_entry_set_hardlink);
    if (real) real(entry, path);
}

const char* archive_entry_symlink(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_symlink);
    return real ? real(entry) : nullptr;
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_filetype);
    return real ? real(entry) : 0;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_perm);
    return real ? real(entry) : 0;
}

void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T mode) {
    BC_LAZY_REAL(archive_library, archive_entry_set_perm);
    if (real) real(entry, mode);
}

la_int64_t archive_entry_size(struct archive_entry* entry) {
    BC_LAZY_REAL(archive_library, archive_entry_size);
    return real ? real(entry) : 0;
}

}  // extern "C"
