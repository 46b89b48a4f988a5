// The store's file: missing and bad files, failed saves, a process killed
// while saving, the file's mode, and one store used from several threads.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PropertyHandler.h"
#include "store/StoreTestUtil.h"

using storetest::Exists;
using storetest::ListDirectory;
using storetest::ReadText;
using storetest::Shape;
using storetest::StoreTest;
using storetest::WriteText;

namespace {

// Runs body in a child process and returns its exit status (-1 when it did
// not exit normally).
template <typename Body>
int RunInChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_F(StoreTest, MissingFileStartsEmpty)
{
    CPropertyHandler store(m_file.c_str());
    std::string document;
    ASSERT_TRUE(store.GetDocument("", &document));
    EXPECT_EQ(Shape(document), "");
    EXPECT_TRUE(ListDirectory(m_dir.Path()).empty());
    ASSERT_TRUE(store.Set("/a", "1"));
    EXPECT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"});
    EXPECT_EQ(FileShape(), "a:string=1");
}

// A file that does not load is moved aside whole before the first save
// writes a new one.
TEST_F(StoreTest, BadFileIsKeptAside)
{
    const char* contents[] = {
        "<xmlroot><type",
        "",
        "garbage",
        "<other/>",
        "<xmlroot/><xmlroot/>",
        "<xmlroot><type value=\"KZ\"><property id=\"a\" type=\"string\" value=\"1\"/>",
    };
    for (const char* content : contents) {
        unlink((m_file + ".bad").c_str());
        WriteText(m_file, content);
        CPropertyHandler store(m_file.c_str());
        EXPECT_FALSE(store.Get("/KZ/a", static_cast<std::string*>(nullptr))) << content;
        EXPECT_FALSE(Exists(m_file)) << content;
        EXPECT_EQ(ReadText(m_file + ".bad"), content);
        ASSERT_TRUE(store.Set("/x", "1")) << content;
        EXPECT_EQ(FileShape(), "x:string=1") << content;
    }
}

TEST_F(StoreTest, EarlierKeptFileIsNotReplaced)
{
    const std::string bad[] = {"<xmlroot>one", "<xmlroot>two", "<xmlroot>three"};
    for (const std::string& content : bad) {
        WriteText(m_file, content);
        CPropertyHandler store(m_file.c_str());
        EXPECT_TRUE(store.Set("/x", "1"));
    }
    EXPECT_EQ(ReadText(m_file + ".bad"), bad[0]);
    EXPECT_EQ(ReadText(m_file + ".bad.1"), bad[1]);
    EXPECT_EQ(ReadText(m_file + ".bad.2"), bad[2]);
    EXPECT_EQ(FileShape(), "x:string=1");
}

// What cannot be moved aside is never overwritten: the store then refuses
// to save.
TEST_F(StoreTest, UnreadablePathIsNeverReplaced)
{
    ASSERT_EQ(mkdir(m_file.c_str(), 0755), 0);
    WriteText(m_file + "/inside", "x");
    CPropertyHandler store(m_file.c_str());
    EXPECT_FALSE(store.Set("/a", "1"));
    EXPECT_FALSE(store.Save());
    EXPECT_EQ(ReadText(m_file + "/inside"), "x");
    EXPECT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"});
}

// A file that could not be read this time (here: no descriptor left) may be
// whole: it stays where it is, and the store refuses to save over it.
TEST_F(StoreTest, ReadErrorKeepsTheFileInPlace)
{
    const std::string before = StoreOneProperty();
    std::unique_ptr<CPropertyHandler> store;
    {
        // While the store loads, every descriptor below the lowest free one
        // is in use and no other may be opened.
        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowest = dup(0);
        ASSERT_GE(lowest, 0);
        close(lowest);
        const rlimit limit = {rlim_t(lowest), saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        store.reset(new CPropertyHandler(m_file.c_str()));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_FALSE(store->Get("/KZ/P1/PortType", static_cast<std::string*>(nullptr)));
    EXPECT_FALSE(store->Set("/KZ/P9/PortType", "COM"));
    EXPECT_FALSE(store->Save());
    EXPECT_EQ(ReadText(m_file), before);
    EXPECT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"});
    CPropertyHandler again(m_file.c_str());
    std::string value;
    EXPECT_TRUE(again.Get("/KZ/P1/PortType", &value));
    EXPECT_EQ(value, "USB");
}

TEST_F(StoreTest, SaveInMissingDirectoryFails)
{
    const std::string file = m_dir.Path() + "/missing-dir/x.properties";
    CPropertyHandler store(file.c_str());
    EXPECT_FALSE(store.Set("/a", "1"));
    EXPECT_FALSE(store.SetDocument("/L", "<xmlroot/>"));
    EXPECT_FALSE(store.SetProperties("<xmlroot/>"));
    std::string value;
    EXPECT_FALSE(store.Get("/a", &value));
    EXPECT_FALSE(store.Delete("/a"));
    EXPECT_FALSE(Exists(m_dir.Path() + "/missing-dir"));
}

// A change whose save fails is not kept: the next read answers the old value
// and a later save writes the old document, not the refused change.
TEST_F(StoreTest, FailedSaveLeavesTheStoreAsItWas)
{
    const std::string directory = m_dir.Path() + "/store";
    const std::string file = directory + "/x.properties";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    CPropertyHandler store(file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P1/PortType", "USB"));
    ASSERT_TRUE(store.Set("/KZ/P1/StatusPto", 100u));
    ASSERT_TRUE(store.Set("/WY/P2/PortType", "COM"));
    std::string before;
    ASSERT_TRUE(store.GetDocument("", &before));
    const std::string stored = ReadText(file);

    // The directory goes away: every save fails from now on.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rmdir(directory.c_str()), 0);
    const unsigned char blob[] = {1, 2, 3};
    const struct {
        const char* what;
        std::function<bool()> change;
    } changes[] = {
        {"string", [&] { return store.Set("/KZ/P1/PortType", "COM"); }},
        {"number", [&] { return store.Set("/KZ/P1/StatusPto", 200u); }},
        {"new levels", [&] { return store.Set("/JX/P3/Deep/PortType", "NET"); }},
        {"binary", [&] { return store.Set("/KZ/P1/Blob", CData(blob, sizeof(blob))); }},
        {"delete property", [&] { return store.Delete("/KZ/P1/PortType"); }},
        {"delete level", [&] { return store.Delete("/WY"); }},
        {"whole document", [&] { return store.SetDocument("", "<xmlroot><type value=\"X\"/></xmlroot>"); }},
        {"level document", [&] { return store.SetDocument("/KZ/P1", "<xmlroot/>"); }},
        {"properties",
         [&] {
             return store.SetProperties("<xmlroot><property id=\"ConfigurationPath\" type=\"string\" value=\"KZ/P1\"/>"
                                        "<property id=\"StatusPto\" type=\"number\" value=\"300\"/></xmlroot>");
         }},
    };
    for (const auto& c : changes) {
        EXPECT_FALSE(c.change()) << c.what;
        std::string now;
        ASSERT_TRUE(store.GetDocument("", &now));
        EXPECT_EQ(now, before) << c.what;
    }
    std::string text;
    unsigned number = 0;
    EXPECT_TRUE(store.Get("/KZ/P1/PortType", &text) && text == "USB");
    EXPECT_TRUE(store.Get("/KZ/P1/StatusPto", &number) && number == 100);

    // Once saves work again, the file holds what the store answered.
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadText(file), stored);
}

// A write that fails part way (here the file size limit, as a full disk
// would) leaves the old file byte for byte and no temporary file behind.
TEST_F(StoreTest, FailedWriteLeavesOldFile)
{
    const std::string before = StoreOneProperty();
    const std::string file = m_file;
    const int status = RunInChild([&file] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        CPropertyHandler store(file.c_str());
        std::vector<unsigned char> big(8000, 0x5a);
        return store.Set("/KZ/P1/Blob", CData(big.data(), big.size())) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(m_file), before);
    EXPECT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"});
}

TEST_F(StoreTest, SaveKeepsFileMode)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/a", "1"));
    for (mode_t mode : {0640, 0600, 0604}) {
        ASSERT_EQ(chmod(m_file.c_str(), mode), 0);
        ASSERT_TRUE(store.Set("/a", std::to_string(mode)));
        struct stat st;
        ASSERT_EQ(stat(m_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

namespace {

// A value whose every byte follows from its first four, so a reader can tell
// a whole value from a torn one.
std::vector<unsigned char> Pattern(uint32_t seed, size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = i < 4 ? static_cast<unsigned char>(seed >> (8 * i)) : static_cast<unsigned char>(seed * 31 + i);
    return bytes;
}

bool IsPattern(const CData& data, size_t size)
{
    if (data.GetLength() != size)
        return false;
    const unsigned char* b = data.GetBuffer();
    const uint32_t seed = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
    return Pattern(seed, size) == std::vector<unsigned char>(b, b + size);
}

} // namespace

// A child saves in a loop and is killed at random points: every time, the
// file loads whole (a bad file would have been moved aside).
TEST_F(StoreTest, KillDuringSaveLeavesWholeFile)
{
    const size_t size = 30000;
    {
        CPropertyHandler store(m_file.c_str());
        const std::vector<unsigned char> first = Pattern(0, size);
        ASSERT_TRUE(store.Set("/L/blob", CData(first.data(), first.size())));
    }
    std::mt19937 random(12345);
    const int rounds = 15;
    for (int round = 0; round < rounds; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CPropertyHandler store(m_file.c_str());
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 1; i < 100000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
                 ++i) {
                const std::vector<unsigned char> value = Pattern(round * 100000u + i, size);
                store.Set("/L/blob", CData(value.data(), value.size()));
            }
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 8000)(random)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        CPropertyHandler store(m_file.c_str());
        CData value;
        ASSERT_TRUE(store.Get("/L/blob", value)) << "round " << round;
        EXPECT_TRUE(IsPattern(value, size)) << "round " << round;
        // Loading also removes what the killed writer left half written.
        ASSERT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"}) << "round " << round;
    }
}

// Readers on several threads and one writer share a store.
TEST_F(StoreTest, ConcurrentReadersAndWriter)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/A/n", 0u));
    ASSERT_TRUE(store.Set("/B/x", "b"));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::thread writer([&] {
        for (unsigned i = 1; i <= 150; ++i) {
            if (!store.Set("/A/n", i))
                ++failures;
            if (i % 10 == 0 && !(store.Set("/C/y", std::to_string(i)) && store.Delete("/C")))
                ++failures;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            unsigned last = 0;
            for (int i = 0; i < 200000 && !done; ++i) {
                unsigned n = 0;
                std::list<std::string> names;
                std::string text;
                if (!store.Get("/A/n", &n) || n < last)
                    ++failures;
                last = n;
                store.Enum("/", names);
                if (names.size() < 2 || names.front() != "A")
                    ++failures;
                if (i % 16 == 0) {
                    if (!store.GetDocument("", &text) || Shape(text).compare(0, 4, "<bad") == 0)
                        ++failures;
                    store.GetProperties("/A", &text);
                    if (Shape(text).rfind("n:number=", 0) != 0)
                        ++failures;
                }
            }
        });
    }
    writer.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(FileShape(), "A{n:number=150},B{x:string=b}");
}
