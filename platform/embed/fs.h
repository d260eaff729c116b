#pragma once
// A read-only file tree compiled into the program. Paths are slash-separated and relative:
// "." is the root; a path with an empty, "." or ".." element, or a leading or trailing "/", is
// invalid. Nothing has a modification time. Views (Sub) share the bytes.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::embed {

// A precompressed form of a file: its bytes and its own entity tag. Empty when there is none.
struct Encoded {
  std::string_view data;
  std::string_view etag;
};

// One compiled-in file: its path below the embedding folder and its bytes (process lifetime);
// its strong entity tag, quotes included (empty when it has none); and the Brotli and gzip forms
// that were compiled in beside it. The forms are no entries of the tree: they are never listed,
// walked or opened by a name of their own.
struct FileData {
  std::string_view path;
  std::string_view data;
  std::string_view etag = {};
  Encoded br = {};
  Encoded gzip = {};
};

// Sentinel causes; open errors wrap them as "open NAME: file does not exist" and the like.
const Error& ErrInvalid();   // "invalid argument"
const Error& ErrNotExist();  // "file does not exist"

// Whether name is a valid path for Open (see above).
bool ValidPath(std::string_view name);

struct DirEntry {
  std::string_view name;
  bool isDir = false;
};

struct FileInfo {
  std::string_view name;  // base name; "." for the root
  std::size_t size = 0;   // 0 for a folder
  bool isDir = false;
};

class Tree;

// An open file or folder.
class File {
 public:
  File() = default;
  FileInfo Stat() const;
  // A folder's entries sorted by name in byte order (empty for a file).
  std::vector<DirEntry> ReadDir() const;
  // The whole content of a file, valid for the life of the process.
  std::string_view Contents() const;
  // The file as compiled in: its bytes, tag and precompressed forms (all empty for a folder).
  const FileData& Data() const;
  bool IsDir() const;

 private:
  friend class FS;
  // Keeps the tree alive, so a file outlives the view it was opened from.
  std::shared_ptr<const Tree> tree_;
  const void* node_ = nullptr;  // Tree's node
};

// A view of a tree, rooted at one of its folders.
class FS {
 public:
  explicit FS(std::shared_ptr<const Tree> tree);
  Error Open(std::string_view name, File& out) const;
  // Open without the file's own hold on the tree: out is valid only while this view (or another
  // view of the same tree) lives. It touches no shared reference count, so event loops on many
  // cores serving files of one tree do not contend for one counter.
  Error OpenBorrowed(std::string_view name, File& out) const;
  // A view rooted at dir. Only checks that dir is a valid path; a view of an absent folder
  // fails on every Open.
  Error Sub(std::string_view dir, FS& out) const;
  // Depth first from root, each folder's entries in name order, a folder before its contents.
  // fn gets the entry's path in this view, the entry and the error met there (if any); an error
  // from fn ends the walk with it.
  using WalkFn = std::function<Error(std::string_view path, const DirEntry& entry, const Error& err)>;
  Error Walk(std::string_view root, const WalkFn& fn) const;

 private:
  std::shared_ptr<const Tree> tree_;
  std::string root_ = ".";
  // The tree is never changed, so the root is looked up once, when the view is made: an Open
  // then walks only the name, and builds no joined path. Null for a view of an absent folder.
  const void* rootNode_ = nullptr;
};

// Builds a tree from a list of files; the folders follow from their paths.
std::shared_ptr<const Tree> MakeTree(std::span<const FileData> files);

}  // namespace platform::embed
