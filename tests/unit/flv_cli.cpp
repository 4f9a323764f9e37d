/*
 * Runs the built joiner as a separate process and checks what a caller can observe: exit status,
 * both output streams and the files left on disk. The tests build small FLV inputs in a temporary
 * directory of their own, hand the paths to runProgram and compare the Outcome it returns.
 * Captured output lands in that same directory under fixed names, so runs sharing a directory must
 * follow one another, not overlap.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "flv_fixtures.h"

extern char** environ;

namespace {

using namespace flvtest;

const std::string kBanner =
    "FLV file binder v1.1\n"
    "Part of Kestrova视频下载工具\n"
    "Joins FLV segments and writes fresh onMetaData\n"
    "\n";

struct Outcome {
    // Stays at -1000 if the spawn fails, a value that neither an exit status (0 to 255) nor a
    // negated signal number can take.
    int exitCode = -1000;  // exit status as the parent sees it
    std::string err;
    std::string out;
};

// Runs a program with an argument list (no shell) and collects both output streams.
Outcome runProgram(const std::string& exe, const std::vector<std::string>& args,
                   const TempDir& dir) {
    const std::string errPath = dir / "stderr.txt";
    const std::string outPath = dir / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files as its descriptors 1 and 2; the parent's own streams stay as
    // they are. O_TRUNC drops the text of an earlier run in the same directory.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The pointers borrow from exe and args, which outlive the spawn call. Each argument stays one
    // argv entry, so blanks in a path need no quoting.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    // Released before the early return below, so a failed spawn does not leak it.
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    if (rc != 0) return o;
    int status = 0;
    // Waiting first ensures the child has finished writing before its output files are read.
    waitpid(pid, &status, 0);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    const Bytes err = readFile(errPath), out = readFile(outPath);
    o.err.assign(err.begin(), err.end());
    o.out.assign(out.begin(), out.end());
    return o;
}

TEST(FlvBindExe, ExitCodesAndMessages) {
    TempDir dir;
    const Bytes good = concat({fileHeader(), avStream(400, 40, 1)});
    writeFile(dir / "a b.flv", good);
    // Ten bytes, longer than the 9-byte FLV header, so the content is wrong and not merely too
    // short.
    writeFile(dir / "bad.flv", {'n', 'o', 't', ' ', 'f', 'l', 'v', '!', '!', '!'});
    const std::string dest = dir / "out.flv";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;  // -1 reaches the parent as 255
        std::string message;
        // Refers to `dest` even where the case passes another output path, as "disk full" does. A
        // failure on a later source still leaves the output behind.
        bool destExists;
    } cases[] = {
        {"no arguments", {}, 255, "Usage: flvbind dest_file src_file1 src_file2 ...", false},
        {"only the output", {dest}, 255, "Usage: flvbind dest_file src_file1 src_file2 ...", false},
        {"output not creatable",
         {dir / "missing/out.flv", dir / "a b.flv"},
         1,
         "Can't create output file for writing, make sure the output path is writable\n",
         false},
        {"source missing",
         {dest, dir / "a b.flv", dir / "gone.flv"},
         2,
         "Can't open source flv " + (dir / "gone.flv"),
         true},
        {"source not FLV",
         {dest, dir / "a b.flv", dir / "bad.flv"},
         3,
         "Can't read from source flv " + (dir / "bad.flv") + ", bad flv ?",
         true},
        // Every write finds the disk full: told apart from an output that cannot be created.
        {"disk full",
         {"/dev/full", dir / "a b.flv", dir / "a b.flv"},
         4,
         "Can't write output file, no space left on the disk\n",
         false},
        {"joined", {dest, dir / "a b.flv", dir / "a b.flv"}, 0, "", true},
        {"a single source is enough", {dest, dir / "a b.flv"}, 0, "", true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Without this, a file left by one case would satisfy or spoil the existence check of the
        // next.
        fs::remove(dest, ec);
        const Outcome o = runProgram(FLVBIND_EXE, c.args, dir);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.what;
        // Compares the whole stream, so a missing or extra newline after the message fails too.
        EXPECT_EQ(o.err, kBanner + c.message) << c.what;
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_EQ(fs::exists(dest), c.destExists) << c.what;
        EXPECT_FALSE(fs::exists(dest + ".$$$")) << c.what;
    }
    EXPECT_EQ(readFile(dir / "a b.flv"), good);
}

TEST(FlvBindExe, JoinsFilesNamedWithBlanksAndChineseCharacters) {
    TempDir dir;
    const fs::path folder = dir.path() / "下载 视频";
    fs::create_directory(folder);
    const Bytes s1 = concat({fileHeader(), avStream(9960, 40, 2)});
    const Bytes s2 = concat({fileHeader(), avStream(7960, 40, 3)});
    writeFile(folder / "01 第一集 2-1.flv", s1);
    writeFile(folder / "01 第一集 2-2.flv", s2);
    const std::string dest = (folder / "01 第一集.flv").string();
    const Outcome o = runProgram(
        FLVBIND_EXE,
        {dest, (folder / "01 第一集 2-1.flv").string(), (folder / "01 第一集 2-2.flv").string()},
        dir);
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const ParsedFlv out = parseFlv(readFile(dest));
    // One metadata tag, then an audio and a video tag per instant: 9960 / 40 + 1 = 250 instants
    // give 500 tags, 7960 / 40 + 1 = 200 give 400.
    ASSERT_EQ(out.tags.size(), 1 + 500 + 400u);
    // The second segment starts one 40 ms step after the first ends, at 10000, so its last tag
    // falls at 10000 + 7960.
    EXPECT_EQ(out.tags.back().timestamp, 17960u);
    EXPECT_EQ(readMetaData(out.tags[0].data).at("duration").number, 17.96);
    EXPECT_FALSE(fs::exists(dest + ".$$$"));
}

TEST(FlvBindExe, CannotStartWithoutItsLibraryBesideIt) {
    TempDir dir;
    const fs::path alone = dir.path() / "FlvBind.exe";
    fs::copy_file(FLVBIND_EXE, alone);
    fs::permissions(alone, fs::perms::owner_exec, fs::perm_options::add);
    const Bytes good = concat({fileHeader(), avStream(200, 40, 4)});
    writeFile(dir / "a.flv", good);
    const std::string dest = dir / "out.flv";

    const Outcome o = runProgram(alone.string(), {dest, dir / "a.flv", dir / "a.flv"}, dir);
    // Holds both when the spawn itself fails (-1000) and when the process starts loading but ends
    // with an error; the missing banner then shows that the program's own code did not get to run.
    EXPECT_NE(o.exitCode, 0);
    EXPECT_EQ(o.err.find("FLV file binder"), std::string::npos) << "it must not have started";
    EXPECT_FALSE(fs::exists(dest));

    // With the library copied beside it, the same copy runs.
    fs::copy_file(fs::path(FLVBIND_EXE).parent_path() / "FLVLib.dll", dir.path() / "FLVLib.dll");
    EXPECT_EQ(runProgram(alone.string(), {dest, dir / "a.flv", dir / "a.flv"}, dir).exitCode, 0);
    EXPECT_TRUE(fs::exists(dest));
}

}  // namespace
