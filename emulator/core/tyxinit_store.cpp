#include "core/tyxinit_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "core/host_files.h"

namespace tyxemu {

namespace {

constexpr mode_t TYXINIT_MODE = 0644;

}  // namespace

bool tyxinit_store::open(const std::string& proc_dir, const std::string& work_dir) {
    shown_path_ = proc_dir + "/" + std::string(TYXINIT_FILE_NAME);
    fresh_path_ = work_dir + "/" + std::string(TYXINIT_FILE_NAME) + ".new";
    return write(new_writer({}), "");
}

bool tyxinit_store::is(const struct stat& info) const {
    return S_ISREG(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_;
}

int64_t tyxinit_store::new_writer(const std::set<int64_t>& in_use) {
    std::erase_if(writers_, [&](const auto& writer) { return in_use.count(writer.first) == 0; });
    int64_t id = next_writer_++;
    writers_[id];
    return id;
}

bool tyxinit_store::write(int64_t writer, const std::string& bytes) {
    std::string& written = writers_[writer];
    std::string content = written + bytes;
    unique_fd out(::open(fresh_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, TYXINIT_MODE));
    if (!out || !write_all(out.get(), content.data(), content.size())) return false;
    struct stat info{};
    if (fstat(out.get(), &info) != 0 || rename(fresh_path_.c_str(), shown_path_.c_str()) != 0) return false;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    written = std::move(content);
    if (!closer_) closer_.emplace();  // see deferred_close.h for when this is
    closer_->hand_over(std::exchange(file_, std::move(out)));
    return true;
}

}  // namespace tyxemu
