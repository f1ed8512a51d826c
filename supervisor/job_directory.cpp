#include "supervisor/job_directory.h"

#include "runtime.h"
#include "supervisor/job_file.h"

// One batch of records; the byte past the batch area stays 0 for good, so a
// name that a broken record leaves unterminated still ends inside the buffer.
static char directory_buffer[DIRECTORY_BUFFER_SIZE + 1];

static int32_t record_length(const char* record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    constexpr int32_t offset = __builtin_offsetof(linux_dirent64, d_reclen);
    return bytes[offset] | (bytes[offset + 1] << 8);
}

static bool is_job_name(const char* name) { return name[0] != '.' && has_suffix(name, JOB_FILE_SUFFIX); }

// Opening a FIFO would block the supervisor for good; devices and sockets
// are no text to parse. Every other type (regular files, links,
// directories, unknown) is opened.
static bool is_never_a_file(uint8_t type) {
    return type == ENTRY_TYPE_FIFO || type == ENTRY_TYPE_CHARACTER_DEVICE || type == ENTRY_TYPE_BLOCK_DEVICE ||
           type == ENTRY_TYPE_SOCKET;
}

// The path each record of job_table was loaded from, by index.
static char job_paths[MAX_JOBS][JOB_PATH_SIZE];

// The state file keeps at most LABEL_SIZE - 1 bytes of a label; labels
// that agree that far land on each other's records at adoption.
static bool labels_collide(const char* a, const char* b) {
    for (int32_t i = 0; i < LABEL_SIZE - 1; i++) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// The first record loaded before the last one whose label it cannot be
// told from, or -1.
static int32_t earlier_with_label_of_last() {
    const char* label = job_table[job_count - 1].label;
    for (int32_t i = 0; i < job_count - 1; i++) {
        if (labels_collide(job_table[i].label, label)) return i;
    }
    return -1;
}

static void load_job_file(const char* path) {
    if (parse_job_file(path) < 0) return;
    int32_t earlier = earlier_with_label_of_last();
    if (earlier < 0) {
        copy_text(job_paths[job_count - 1], path, JOB_PATH_SIZE);
        return;
    }
    job_count--;
    print_text("tyxinit: ");
    print_text(path);
    print_text(" has the label of ");
    print_text(job_paths[earlier]);
    print_text("; ignoring it\n");
}

// A path that would not fit is not cut: a cut path names another file.
static void load_entry(const char* record) {
    const char* name = record + DIRENT_NAME_OFFSET;
    if (!is_job_name(name)) return;
    if (is_never_a_file(static_cast<uint8_t>(record[__builtin_offsetof(linux_dirent64, d_type)]))) return;
    if (text_len(name) > MAX_JOB_NAME_LENGTH) return;
    char path[JOB_PATH_SIZE];
    copy_text(path, JOB_DIRECTORY_PREFIX, JOB_PATH_SIZE);
    copy_text(path + JOB_DIRECTORY_PREFIX_LENGTH, name, JOB_PATH_SIZE - JOB_DIRECTORY_PREFIX_LENGTH);
    load_job_file(path);
}

// Walks one batch; a record of length 0, or one whose header lies past the
// batch, ends it.
static void load_batch(int32_t count) {
    int32_t offset = 0;
    while (offset < count && offset + DIRENT_NAME_OFFSET <= count) {
        const char* record = directory_buffer + offset;
        int32_t length = record_length(record);
        if (length == 0) return;
        offset += length;
        load_entry(record);
    }
}

void load_job_directory() {
    int32_t fd = sys_open(JOB_DIRECTORY, OPEN_READ);
    if (fd < 0) {
        print_text("tyxinit: no /etc/tyxinit\n");
        return;
    }
    for (;;) {
        int32_t count = sys_getdents(fd, directory_buffer, DIRECTORY_BUFFER_SIZE);
        if (count <= 0) break;
        if (count > DIRECTORY_BUFFER_SIZE) count = DIRECTORY_BUFFER_SIZE;
        load_batch(count);
    }
    sys_close(fd);
}
