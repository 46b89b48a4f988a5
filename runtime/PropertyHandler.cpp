#include "PropertyHandler.h"

#include <sys/stat.h>
#include <dirent.h>
#include <signal.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <pugixml.hpp>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "Log.h"

namespace {

// The declaration, when a file has one, stays in place; whitespace between
// elements is dropped.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration;

const char kRoot[] = "xmlroot";
const char kLevel[] = "type";
const char kLevelName[] = "value";
const char kProperty[] = "property";
const char kPropertyId[] = "id";
const char kPropertyType[] = "type";
const char kPropertyValue[] = "value";

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// The file form is indented for people reading it; documents handed to
// callers are compact.
std::string FileText(const pugi::xml_document& document)
{
    StringWriter writer;
    document.save(writer, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.text;
}

std::string CompactText(const pugi::xml_document& document)
{
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return writer.text;
}

void AppendNode(std::string& out, pugi::xml_node node)
{
    StringWriter writer;
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    out += writer.text;
}

// Parses a document that must consist of one element, xmlroot (besides a
// declaration, comments or processing instructions). The parser accepts
// several top-level elements, so the check is ours.
pugi::xml_node ParseRoot(pugi::xml_document& document, const char* text, size_t size, std::string* error)
{
    const pugi::xml_parse_result result = document.load_buffer(text, size, kParseOptions, pugi::encoding_utf8);
    if (!result) {
        if (error)
            *error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
        return pugi::xml_node();
    }
    int elements = 0;
    for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            ++elements;
    pugi::xml_node root = document.document_element();
    if (elements != 1 || std::strcmp(root.name(), kRoot) != 0) {
        if (error)
            *error = "the document element is not one xmlroot";
        return pugi::xml_node();
    }
    return root;
}

pugi::xml_node ParseRoot(pugi::xml_document& document, const std::string& text, std::string* error = nullptr)
{
    return ParseRoot(document, text.data(), text.size(), error);
}

using DocumentCheck = CPropertyHandler::DocumentCheck;

// Element depth and count of the whole tree below root, walked without
// recursion: a document is measured before anything trusts its shape.
bool WithinBounds(pugi::xml_node root)
{
    size_t elements = 0;
    unsigned depth = 0;
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            if (++elements > CPropertyHandler::kDocumentElements || depth + 1 > CPropertyHandler::kDocumentDepth)
                return false;
            if (node.first_child()) {
                node = node.first_child();
                ++depth;
                continue;
            }
        }
        while (node && !node.next_sibling() && node != root) {
            node = node.parent();
            --depth;
        }
        node = node == root ? pugi::xml_node() : node.next_sibling();
    }
    return true;
}

bool IsElement(pugi::xml_node node, const char* name)
{
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// Keeps of a level only its levels and its properties, properties without
// content; anything else (elements of other names, text, comments) is
// dropped. Repeated property ids in one level are refused: the store would
// answer for the first and keep the last. Recursion is bounded by the depth
// WithinBounds checked.
DocumentCheck Tidy(pugi::xml_node level)
{
    std::unordered_set<std::string_view> ids;
    for (pugi::xml_node child = level.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (IsElement(child, kLevel)) {
            const DocumentCheck inner = Tidy(child);
            if (inner != DocumentCheck::Good)
                return inner;
        } else if (IsElement(child, kProperty)) {
            while (child.first_child())
                child.remove_child(child.first_child());
            if (!ids.insert(child.attribute(kPropertyId).value()).second)
                return DocumentCheck::RepeatedId;
        } else {
            level.remove_child(child);
        }
        child = next;
    }
    return DocumentCheck::Good;
}

// Parses a document from outside and checks it against the bounds and the
// rules above; on Good *root is its tidied xmlroot, and the document holds
// nothing else but a declaration.
DocumentCheck TakeDocument(pugi::xml_document& document, const std::string& text, pugi::xml_node* root)
{
    if (text.size() > CPropertyHandler::kDocumentBytes)
        return DocumentCheck::OutOfBounds;
    *root = ParseRoot(document, text);
    if (!*root)
        return DocumentCheck::Malformed;
    if (!WithinBounds(*root))
        return DocumentCheck::OutOfBounds;
    // Besides xmlroot only a declaration stays.
    for (pugi::xml_node child = document.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (child != *root && child.type() != pugi::node_declaration)
            document.remove_child(child);
        child = next;
    }
    return Tidy(*root);
}

// First child element named name whose attribute equals text; a missing
// attribute counts as the empty text.
pugi::xml_node FindChild(pugi::xml_node parent, const char* name, const char* attribute, const char* text)
{
    for (pugi::xml_node child = parent.child(name); child; child = child.next_sibling(name))
        if (std::strcmp(child.attribute(attribute).value(), text) == 0)
            return child;
    return pugi::xml_node();
}

pugi::xml_node FindLevel(pugi::xml_node parent, const std::string& name)
{
    return FindChild(parent, kLevel, kLevelName, name.c_str());
}

pugi::xml_node FindProperty(pugi::xml_node level, const std::string& id)
{
    return FindChild(level, kProperty, kPropertyId, id.c_str());
}

pugi::xml_node LastChild(pugi::xml_node parent, const char* name)
{
    for (pugi::xml_node child = parent.last_child(); child; child = child.previous_sibling())
        if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0)
            return child;
    return pugi::xml_node();
}

// New elements go right after the last element of their name in the parent,
// or at the end when it has none; elements of other names stay where they are.
pugi::xml_node AddAfterLast(pugi::xml_node parent, const char* name)
{
    pugi::xml_node after = LastChild(parent, name);
    return after ? parent.insert_child_after(name, after) : parent.append_child(name);
}

pugi::xml_node CopyAfterLast(pugi::xml_node parent, pugi::xml_node element)
{
    pugi::xml_node after = LastChild(parent, element.name());
    return after ? parent.insert_copy_after(element, after) : parent.append_copy(element);
}

using PartIterator = std::list<std::string>::const_iterator;

// Walks the parts as existing levels; a null node when one is missing.
pugi::xml_node WalkLevels(pugi::xml_node level, PartIterator begin, PartIterator end)
{
    for (PartIterator part = begin; part != end && level; ++part)
        level = FindLevel(level, *part);
    return level;
}

// Walks the parts as levels, creating missing ones.
pugi::xml_node MakeLevels(pugi::xml_node level, PartIterator begin, PartIterator end)
{
    for (PartIterator part = begin; part != end && level; ++part) {
        pugi::xml_node next = FindLevel(level, *part);
        if (!next) {
            next = AddAfterLast(level, kLevel);
            if (next && !next.append_attribute(kLevelName).set_value(part->c_str()))
                next = pugi::xml_node();
        }
        level = next;
    }
    return level;
}

// Attribute values are C strings: a zero byte cannot be stored, so text that
// holds one is refused rather than cut short.
bool HasZero(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// CR LF first, after every 64 characters and after a padded last group (one
// CR LF where both apply).
std::string EncodeBase64(const unsigned char* bytes, size_t length)
{
    std::string out = "\r\n";
    out.reserve(2 + (length + 2) / 3 * 4 * 66 / 64 + 4);
    size_t written = 0;
    auto put = [&](char c) {
        out += c;
        if (++written % 64 == 0)
            out += "\r\n";
    };
    for (size_t i = 0; i < length; i += 3) {
        const size_t n = length - i < 3 ? length - i : 3;
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (n > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) |
                               (n > 2 ? uint32_t(bytes[i + 2]) : 0);
        put(kBase64[(group >> 18) & 63]);
        put(kBase64[(group >> 12) & 63]);
        put(n > 1 ? kBase64[(group >> 6) & 63] : '=');
        put(n > 2 ? kBase64[group & 63] : '=');
        if (n < 3 && written % 64 != 0)
            out += "\r\n";
    }
    return out;
}

// Skips CR, LF and other white space; false on any other character outside
// the alphabet, on data after the padding or on a cut group.
bool DecodeBase64(const char* text, std::string* out)
{
    uint32_t group = 0;
    int count = 0;
    int padding = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            if (count < 2 || ++padding + count > 4)
                return false;
            if (padding + count == 4) {
                out->push_back(char(group >> (count == 2 ? 4 : 10)));
                if (count == 3)
                    out->push_back(char(group >> 2));
                group = 0;
                count = 0;
            }
            continue;
        }
        const char* found = std::strchr(kBase64, c);
        if (found == nullptr || padding != 0)
            return false;
        group = (group << 6) | uint32_t(found - kBase64);
        if (++count == 4) {
            out->push_back(char(group >> 16));
            out->push_back(char(group >> 8));
            out->push_back(char(group));
            group = 0;
            count = 0;
        }
    }
    return count == 0;
}

std::string ErrorText(const char* call, const std::string& path, int error)
{
    return std::string(call) + "(" + path + "): " + std::strerror(error);
}

// Writes a new file beside the old one, flushes it to disk and renames it
// over the old one, so that a crash or a full disk leaves either the old or
// the new file whole. The new file keeps the old one's mode and owner.
bool ReplaceFile(const std::string& path, const std::string& text, std::string* error)
{
    static std::atomic<unsigned> sequence{0};

    struct stat old;
    const bool haveOld = stat(path.c_str(), &old) == 0;
    if (haveOld && !S_ISREG(old.st_mode)) {
        *error = path + " is not a regular file";
        return false;
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + "." + std::to_string(getpid()) + "." + std::to_string(sequence.fetch_add(1)) + ".tmp";
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = ErrorText("open", temporary, errno);
        return false;
    }

    auto fail = [&](const char* call) {
        *error = ErrorText(call, temporary, errno);
        if (fd >= 0)
            close(fd);
        unlink(temporary.c_str());
        return false;
    };

    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write");
        }
        p += n;
        left -= size_t(n);
    }
    if (haveOld) {
        if (fchmod(fd, old.st_mode & 07777) != 0)
            return fail("fchmod");
        if (old.st_uid != geteuid() || old.st_gid != getegid()) {
            // Only a privileged owner can hand the file back; the content
            // matters more than the owner, so a refusal is not a failure.
            (void)!fchown(fd, old.st_uid, old.st_gid);
        }
    }
    if (fsync(fd) != 0)
        return fail("fsync");
    const int closed = close(fd);
    fd = -1;
    if (closed != 0)
        return fail("close");
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename");

    // Makes the rename itself durable.
    std::string directory = path;
    const int dirFd = open(dirname(&directory[0]), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// Moves a file to a new name without replacing anything that is there.
bool RenameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // The file system cannot refuse to replace; check first.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// A writer killed while saving leaves its "<file>.<pid>.<n>.tmp" behind;
// those of processes that no longer exist are removed. Files of a live
// process are left alone, since it may be saving right now.
void RemoveStaleTemporaries(const std::string& path)
{
    std::string copy = path;
    const std::string directory = dirname(&copy[0]);
    copy = path;
    const std::string prefix = std::string(basename(&copy[0])) + ".";
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        unsigned long pid = 0;
        unsigned long sequence = 0;
        char end = 0;
        if (std::sscanf(name.c_str() + prefix.size(), "%lu.%lu.tm%c", &pid, &sequence, &end) != 3 || end != 'p' ||
            pid == 0 || pid == static_cast<unsigned long>(getpid()))
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

bool ReadFile(const std::string& path, std::string* text, int* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    int status = 0;
    if (fstat(fd, &st) != 0)
        status = errno;
    else if (!S_ISREG(st.st_mode))
        status = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (status != 0) {
        *error = status;
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            close(fd);
            return false;
        }
        text->append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

} // namespace

CPropertyHandler::CPropertyHandler(const char* file) : m_fileName(file ? file : ""), m_document(new pugi::xml_document)
{
    m_document->append_child(kRoot);
    Load();
}

CPropertyHandler::CPropertyHandler() : CPropertyHandler(nullptr) {}

CPropertyHandler::~CPropertyHandler() = default;

void CPropertyHandler::Load()
{
    if (m_fileName.empty())
        return;
    RemoveStaleTemporaries(m_fileName);
    std::string text;
    int error = 0;
    if (!ReadFile(m_fileName, &text, &error)) {
        LogMsg(0, "-- CPropertyHandler::CPropertyHandle(%s) <%s>", m_fileName.c_str(), std::strerror(error));
        // A missing file simply starts empty. One that exists but could not
        // be read (no descriptor left, an I/O error) may well be whole: it
        // stays where it is, and the store, which does not hold its
        // content, never saves over it.
        if (error != ENOENT) {
            m_saveRefused = true;
            LogMsg(0, "-- CPropertyHandler::CPropertyHandle(%s) not read, not saving", m_fileName.c_str());
        }
        return;
    }
    pugi::xml_document document;
    std::string parseError;
    if (!ParseRoot(document, text, &parseError)) {
        LogMsg(0, "-- CPropertyHandler::CPropertyHandle(%s) <%s>", m_fileName.c_str(), parseError.c_str());
        KeepAside(parseError.c_str());
        return;
    }
    m_document->reset(document);
}

// A file that was read but does not parse is moved aside, to "<file>.bad"
// or, when an earlier one is kept there, "<file>.bad.1" and so on, before
// the first save writes a new file. Where that fails the store refuses to
// save.
void CPropertyHandler::KeepAside(const char* reason)
{
    struct stat st;
    if (stat(m_fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        for (int n = 0; n < 1000; ++n) {
            const std::string name = m_fileName + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
            if (RenameNoReplace(m_fileName, name)) {
                LogMsg(0, "-- CPropertyHandler::CPropertyHandle(%s) kept as %s", m_fileName.c_str(), name.c_str());
                return;
            }
            if (errno != EEXIST)
                break;
        }
    }
    m_saveRefused = true;
    LogMsg(0, "-- CPropertyHandler::CPropertyHandle(%s) <%s> not kept aside, not saving", m_fileName.c_str(),
           reason);
}

pugi::xml_node CPropertyHandler::Home() const
{
    return m_document->child(kRoot);
}

bool CPropertyHandler::Get(std::string path, std::string* value)
{
    return Get(path, "string", value);
}

bool CPropertyHandler::Get(std::string path, unsigned* value)
{
    std::string text;
    if (!Get(path, "number", &text))
        return false;
    if (value)
        *value = unsigned(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool CPropertyHandler::Get(std::string path, CData& value)
{
    std::string text;
    if (!Get(path, "binary", &text))
        return false;
    std::string bytes;
    if (!DecodeBase64(text.c_str(), &bytes))
        return false;
    value = CData(bytes.data(), bytes.size());
    return true;
}

// Every part but the last names a level; the last is the property id.
bool CPropertyHandler::Get(std::string path, std::string type, std::string* value)
{
    CSharedGuard lock(m_lock);
    const std::list<std::string> parts = Split(path);
    if (parts.empty())
        return false;
    pugi::xml_node level = WalkLevels(Home(), parts.begin(), std::prev(parts.end()));
    pugi::xml_node property = FindProperty(level, parts.back());
    if (!property || type != property.attribute(kPropertyType).value())
        return false;
    if (value)
        *value = property.attribute(kPropertyValue).value();
    return true;
}

bool CPropertyHandler::Set(std::string path, const char* value)
{
    return value != nullptr && Set(path, "string", std::string(value));
}

bool CPropertyHandler::Set(std::string path, std::string value)
{
    return Set(path, "string", value);
}

bool CPropertyHandler::Set(std::string path, unsigned value)
{
    return Set(path, "number", std::to_string(value));
}

bool CPropertyHandler::Set(std::string path, CData value)
{
    return Set(path, "binary", EncodeBase64(value.GetBuffer(), value.GetLength()));
}

bool CPropertyHandler::Set(std::string path, std::string type, std::string value)
{
    const std::list<std::string> parts = Split(path);
    if (parts.empty() || HasZero(path) || HasZero(type) || HasZero(value))
        return false;
    return Change([&](pugi::xml_document& next) {
        const pugi::xml_node home = next.child(kRoot);
        pugi::xml_node property =
            FindProperty(WalkLevels(home, parts.begin(), std::prev(parts.end())), parts.back());
        if (property) {
            if (type != property.attribute(kPropertyType).value())
                return false;
            pugi::xml_attribute stored = property.attribute(kPropertyValue);
            if (!stored)
                stored = property.append_attribute(kPropertyValue);
            return stored.set_value(value.c_str());
        }
        pugi::xml_node level = MakeLevels(home, parts.begin(), std::prev(parts.end()));
        if (!level)
            return false;
        property = AddAfterLast(level, kProperty);
        return property && property.append_attribute(kPropertyId).set_value(parts.back().c_str()) &&
               property.append_attribute(kPropertyType).set_value(type.c_str()) &&
               property.append_attribute(kPropertyValue).set_value(value.c_str());
    });
}

bool CPropertyHandler::Delete(std::string path)
{
    const std::list<std::string> parts = Split(path);
    if (parts.empty())
        return false;
    return Change([&](pugi::xml_document& next) {
        pugi::xml_node level = WalkLevels(next.child(kRoot), parts.begin(), std::prev(parts.end()));
        if (!level)
            return false;
        pugi::xml_node victim = FindProperty(level, parts.back());
        if (!victim)
            victim = FindLevel(level, parts.back());
        return victim && level.remove_child(victim);
    });
}

bool CPropertyHandler::Enum(std::string path, std::list<std::string>& names)
{
    CSharedGuard lock(m_lock);
    names.clear();
    const std::list<std::string> parts = Split(path);
    pugi::xml_node level = WalkLevels(Home(), parts.begin(), parts.end());
    for (pugi::xml_node child = level.child(kLevel); child; child = child.next_sibling(kLevel))
        names.push_back(child.attribute(kLevelName).value());
    return true;
}

bool CPropertyHandler::GetProperties(std::string path, std::string* out)
{
    CSharedGuard lock(m_lock);
    std::string text;
    const std::list<std::string> parts = Split(path);
    pugi::xml_node level = WalkLevels(Home(), parts.begin(), parts.end());
    for (pugi::xml_node child = level.child(kProperty); child; child = child.next_sibling(kProperty))
        AppendNode(text, child);
    if (out)
        *out = text.empty() ? text : "<xmlroot>" + text + "</xmlroot>";
    return true;
}

bool CPropertyHandler::GetDocument(std::string path, std::string* out)
{
    CSharedGuard lock(m_lock);
    const std::list<std::string> parts = Split(path);
    std::string text;
    if (parts.empty()) {
        text = FileText(*m_document);
    } else {
        pugi::xml_node level = WalkLevels(Home(), parts.begin(), parts.end());
        if (!level)
            return false;
        text = "<xmlroot>";
        for (pugi::xml_node child = level.first_child(); child; child = child.next_sibling())
            AppendNode(text, child);
        text += "</xmlroot>";
    }
    if (out)
        *out = text;
    return true;
}

CPropertyHandler::DocumentCheck CPropertyHandler::CheckDocument(const std::string& document)
{
    pugi::xml_document parsed;
    pugi::xml_node root;
    return TakeDocument(parsed, document, &root);
}

// A document that CheckDocument does not judge good is refused and changes
// nothing.
bool CPropertyHandler::SetDocument(std::string path, std::string document)
{
    std::unique_ptr<pugi::xml_document> incoming(new pugi::xml_document);
    pugi::xml_node root;
    if (TakeDocument(*incoming, document, &root) != DocumentCheck::Good)
        return false;
    const std::list<std::string> parts = Split(path);
    if (HasZero(path))
        return false;
    return Change([&](pugi::xml_document& next) {
        if (parts.empty()) {
            next.reset(*incoming);
            return true;
        }
        pugi::xml_node level = MakeLevels(next.child(kRoot), parts.begin(), parts.end());
        if (!level)
            return false;
        while (level.first_child())
            level.remove_child(level.first_child());
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling())
            if (!level.append_copy(child))
                return false;
        return true;
    });
}

// The target level must exist as a whole: a path that stops short is refused
// rather than written into the level above. A stored property of the same id
// is replaced in its place whatever its type, so no second one hides behind
// it. The level's properties are looked up by id once, so a document costs
// time in proportion to its size and the level's, not to their product.
bool CPropertyHandler::SetProperties(std::string document)
{
    pugi::xml_document incoming;
    pugi::xml_node root;
    if (TakeDocument(incoming, document, &root) != DocumentCheck::Good)
        return false;
    pugi::xml_node pathProperty = FindProperty(root, "ConfigurationPath");
    std::string path;
    if (pathProperty) {
        path = pathProperty.attribute(kPropertyValue).value();
        root.remove_child(pathProperty);
    }
    const std::list<std::string> parts = Split(path);
    return Change([&](pugi::xml_document& next) {
        pugi::xml_node level = WalkLevels(next.child(kRoot), parts.begin(), parts.end());
        if (!level)
            return false;
        // The first stored property of each id, and the last property of
        // the level, where new ones go.
        std::unordered_map<std::string, pugi::xml_node> stored;
        pugi::xml_node last;
        for (pugi::xml_node property = level.child(kProperty); property;
             property = property.next_sibling(kProperty)) {
            stored.emplace(property.attribute(kPropertyId).value(), property);
            last = property;
        }
        for (pugi::xml_node property = root.child(kProperty); property;
             property = property.next_sibling(kProperty)) {
            const auto found = stored.find(property.attribute(kPropertyId).value());
            pugi::xml_node copy;
            if (found != stored.end()) {
                copy = level.insert_copy_before(property, found->second);
                if (!copy)
                    return false;
                if (found->second == last)
                    last = copy;
                level.remove_child(found->second);
                found->second = copy;
            } else {
                copy = last ? level.insert_copy_after(property, last) : level.append_copy(property);
                if (!copy)
                    return false;
                last = copy;
            }
        }
        return true;
    });
}

// A change is made to a copy of the document and the copy saved; only then
// does it take the document's place, in a moment under the lock. Readers go
// on with the document as it was meanwhile, so a large change holds up no
// reader. A change that fails part way, or whose save fails, leaves the
// document as it was: what the store answers is always what its file holds.
bool CPropertyHandler::Change(const std::function<bool(pugi::xml_document& next)>& change)
{
    CLockGuard<CLock> changing(m_changeLock);
    std::unique_ptr<pugi::xml_document> next(new pugi::xml_document);
    {
        CSharedGuard reading(m_lock);
        next->reset(*m_document);
    }
    if (!change(*next) || !SaveDocument(*next))
        return false;
    {
        CLockGuard<CSharedLock> lock(m_lock);
        m_document.swap(next);
    }
    return true;  // the document as it was is freed here, outside the lock
}

bool CPropertyHandler::Save()
{
    CLockGuard<CLock> changing(m_changeLock);
    CSharedGuard reading(m_lock);
    return SaveDocument(*m_document);
}

bool CPropertyHandler::SaveDocument(const pugi::xml_document& document)
{
    if (m_fileName.empty())
        return true;
    std::string error;
    if (m_saveRefused)
        error = "the file that could not be loaded is still in place";
    else if (ReplaceFile(m_fileName, FileText(document), &error))
        return true;
    LogMsg(0, "-- CPropertyHandler::Save(%s) <%s>", m_fileName.c_str(), error.c_str());
    return false;
}

// Documents that do not parse leave the target as it is: merging a broken
// source could otherwise cut the target short.
bool CPropertyHandler::Merge(std::string& target, std::string source)
{
    if (target.empty()) {
        target = source;
        return true;
    }
    pugi::xml_document targetDocument;
    pugi::xml_document sourceDocument;
    std::string error;
    pugi::xml_node targetRoot = ParseRoot(targetDocument, target, &error);
    pugi::xml_node sourceRoot = targetRoot ? ParseRoot(sourceDocument, source, &error) : pugi::xml_node();
    if (!sourceRoot) {
        LogMsg(0, "-- CPropertyHandler::Merge <%s>", error.c_str());
        return true;
    }
    MergeXMLs(targetRoot, sourceRoot);
    target = CompactText(targetDocument);
    return true;
}

namespace {

pugi::xml_node MatchElement(const char* element, const char* key, pugi::xml_node target, pugi::xml_node source)
{
    pugi::xml_node match = FindChild(target, element, key, source.attribute(key).value());
    if (!match)
        return match;
    for (pugi::xml_attribute attribute = source.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        const pugi::xml_attribute own = match.attribute(attribute.name());
        if (!own)
            match.append_attribute(attribute.name()).set_value(attribute.value());
        else if (std::strcmp(own.value(), attribute.value()) != 0)
            LogMsg(0, "-- CPropertyHandler::Match %s(%s = %s and %s)", element, attribute.name(), attribute.value(),
                   own.value());
    }
    return match;
}

} // namespace

void CPropertyHandler::MergeXMLs(pugi::xml_node target, pugi::xml_node source)
{
    for (const XMLElement& row : XMLElementTable) {
        for (pugi::xml_node element = source.child(row.element); element;
             element = element.next_sibling(row.element)) {
            pugi::xml_node match = MatchElement(row.element, row.key, target, element);
            if (match)
                MergeXMLs(match, element);
            else
                CopyAfterLast(target, element);
        }
    }
}

bool CPropertyHandler::Match(const char* element, const char* key, pugi::xml_node target, pugi::xml_node source)
{
    return bool(MatchElement(element, key, target, source));
}

bool CPropertyHandler::GetAttributeFromConfigXML(std::string document, std::string id, std::string* value)
{
    pugi::xml_document parsed;
    pugi::xml_node property = FindProperty(ParseRoot(parsed, document), id);
    if (!property)
        return false;
    if (value)
        *value = property.attribute(kPropertyValue).value();
    return true;
}

// A document that does not parse is left alone: rewriting what a lenient
// parse made of it would drop content.
bool CPropertyHandler::DeletePropertyFromConfigXML(std::string* document, std::string id)
{
    if (document == nullptr)
        return false;
    pugi::xml_document parsed;
    pugi::xml_node root = ParseRoot(parsed, *document);
    pugi::xml_node property = FindProperty(root, id);
    if (!property || !root.remove_child(property))
        return false;
    *document = CompactText(parsed);
    return true;
}

bool CPropertyHandler::IsValidUpdate(const char* first, const char* second)
{
    if (first == nullptr || second == nullptr)
        return false;
    static const char* const prefixes[] = {"KZ-", "QB-", "HV-"};
    for (const char* prefix : prefixes) {
        const char* a = std::strstr(first, prefix);
        if (a == nullptr)
            continue;
        const char* b = std::strstr(second, prefix);
        if (b == nullptr)
            return false;
        a += 3;
        b += 3;
        // A name that ends right after the prefix has no series letter.
        if (*a == '\0' || *a != *b)
            return false;
        const char letter = *a;
        ++a;
        ++b;
        const uint32_t firstNumber = GetInteger(a);
        const uint32_t secondNumber = GetInteger(b);
        if (letter == 'N' && firstNumber - secondNumber == 100)
            return true;
        if (firstNumber != secondNumber)
            return false;
        return GetRomanNumeral(a) <= GetRomanNumeral(b);
    }
    return false;
}

uint32_t CPropertyHandler::GetInteger(const char*& text)
{
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + uint32_t(*text - '0');
        ++text;
    }
    return value;
}

namespace {

uint32_t RomanUnit(char c)
{
    switch (c) {
    case 'C': return 100;
    case 'D': return 500;
    case 'I': return 1;
    case 'L': return 50;
    case 'M': return 1000;
    case 'V': return 5;
    case 'X': return 10;
    default: return 0;
    }
}

char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

} // namespace

uint32_t CPropertyHandler::GetRomanNumeral(const char*& text)
{
    uint32_t total = 0;
    uint32_t previousGroup = 5000;
    uint32_t previousUnit = 5000;
    for (;;) {
        const char letter = Upper(*text);
        const uint32_t unit = RomanUnit(letter);
        if (unit == 0)
            return total;
        uint32_t run = 1;
        while (Upper(text[run]) == letter)
            ++run;
        const uint32_t group = unit * run;
        if (group > previousGroup) {
            // A subtractive form after a run of more than one letter (IIX)
            // ends the numeral before this run.
            if (previousUnit < previousGroup)
                return total;
            total = total - 2 * previousGroup + group;
        } else {
            total += group;
        }
        text += run;
        previousUnit = unit;
        previousGroup = group;
    }
}
