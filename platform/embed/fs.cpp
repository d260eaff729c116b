#include "platform/embed/fs.h"

#include <algorithm>
#include <string>

namespace platform::embed {

class Tree {
 public:
  // Folders own their children, kept sorted by name so that a listing needs no sort and a
  // look-up is a binary search per path element.
  struct Node {
    std::string name;
    std::string_view data;
    FileData file;  // empty for a folder
    bool isDir = false;
    std::vector<std::unique_ptr<Node>> children;

    const Node* Child(std::string_view elem) const {
      auto it = std::lower_bound(children.begin(), children.end(), elem,
                                 [](const std::unique_ptr<Node>& n, std::string_view e) { return n->name < e; });
      return it != children.end() && (*it)->name == elem ? it->get() : nullptr;
    }
  };

  Tree() {
    root_.name.push_back('.');
    root_.isDir = true;
  }

  // A path that clashes with one already added (a duplicate, or a file where a folder is
  // needed) is dropped: the first entry wins, so the tree never holds two answers for a name.
  void Add(const FileData& file) {
    if (file.path == "." || !ValidPath(file.path)) return;
    Node* dir = &root_;
    std::string_view rest = file.path;
    for (;;) {
      auto slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      auto it = std::lower_bound(dir->children.begin(), dir->children.end(), elem,
                                 [](const std::unique_ptr<Node>& n, std::string_view e) { return n->name < e; });
      bool found = it != dir->children.end() && (*it)->name == elem;
      if (slash == std::string_view::npos) {
        if (found) return;
        auto leaf = std::make_unique<Node>();
        leaf->name = std::string(elem);
        leaf->data = file.data;
        leaf->file = file;
        dir->children.insert(it, std::move(leaf));
        return;
      }
      if (found) {
        if (!(*it)->isDir) return;
        dir = it->get();
      } else {
        auto sub = std::make_unique<Node>();
        sub->name = std::string(elem);
        sub->isDir = true;
        dir = dir->children.insert(it, std::move(sub))->get();
      }
      rest.remove_prefix(slash + 1);
    }
  }

  // Walks the elements one by one, so a path that runs through a file finds nothing.
  const Node* Find(std::string_view path) const { return FindBelow(&root_, path); }

  // path relative to the node from (a valid path; "." is from itself).
  static const Node* FindBelow(const Node* from, std::string_view path) {
    const Node* n = from;
    if (path == ".") return n;
    while (n) {
      auto slash = path.find('/');
      n = n->Child(path.substr(0, slash));
      if (slash == std::string_view::npos) return n;
      path.remove_prefix(slash + 1);
    }
    return nullptr;
  }

 private:
  Node root_;
};

namespace {

using Node = Tree::Node;

const Node* AsNode(const void* p) { return static_cast<const Node*>(p); }

// The view's root joined with a relative name; both are valid paths.
std::string Join(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  if (name == ".") return std::string(dir);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string prefix;
  prefix.reserve(op.size() + 1 + path.size());
  prefix.append(op).append(" ").append(path);
  return Error::Wrap(std::move(prefix), cause);
}

Error walkNode(const Node& node, const std::string& path, const FS::WalkFn& fn) {
  DirEntry self{node.name, node.isDir};
  if (Error err = fn(path, self, Error())) return err;
  for (const auto& child : node.children) {
    std::string childPath = path == "." ? child->name : path + "/" + child->name;
    if (Error err = walkNode(*child, childPath, fn)) return err;
  }
  return {};
}

}  // namespace

const Error& ErrInvalid() {
  static const Error err = Error::New("invalid argument");
  return err;
}

const Error& ErrNotExist() {
  static const Error err = Error::New("file does not exist");
  return err;
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  for (;;) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

FileInfo File::Stat() const {
  const Node* n = AsNode(node_);
  if (!n) return {};
  return FileInfo{n->name, n->isDir ? 0 : n->data.size(), n->isDir};
}

std::vector<DirEntry> File::ReadDir() const {
  std::vector<DirEntry> out;
  const Node* n = AsNode(node_);
  if (!n) return out;
  out.reserve(n->children.size());
  for (const auto& child : n->children) out.push_back(DirEntry{child->name, child->isDir});
  return out;
}

std::string_view File::Contents() const {
  const Node* n = AsNode(node_);
  return n ? n->data : std::string_view();
}

const FileData& File::Data() const {
  static constexpr FileData kNone{};
  const Node* n = AsNode(node_);
  return n ? n->file : kNone;
}

bool File::IsDir() const {
  const Node* n = AsNode(node_);
  return n && n->isDir;
}

FS::FS(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)), rootNode_(tree_ ? tree_->Find(".") : nullptr) {}

Error FS::Open(std::string_view name, File& out) const {
  if (Error err = OpenBorrowed(name, out)) return err;
  out.tree_ = tree_;
  return {};
}

Error FS::OpenBorrowed(std::string_view name, File& out) const {
  if (!ValidPath(name)) return PathError("open", name, ErrInvalid());
  const Node* n = rootNode_ ? Tree::FindBelow(AsNode(rootNode_), name) : nullptr;
  if (!n) return PathError("open", name, ErrNotExist());
  out = File();
  out.node_ = n;
  return {};
}

Error FS::Sub(std::string_view dir, FS& out) const {
  if (!ValidPath(dir)) return PathError("sub", dir, ErrInvalid());
  FS sub(tree_);
  sub.root_ = Join(root_, dir);
  sub.rootNode_ = rootNode_ ? Tree::FindBelow(AsNode(rootNode_), dir) : nullptr;
  out = std::move(sub);
  return {};
}

Error FS::Walk(std::string_view root, const WalkFn& fn) const {
  File top;
  if (Error err = Open(root, top)) return fn(root, DirEntry{}, err);
  // Once the top opens, every entry below it is a node of the tree, so neither opening nor
  // listing one can fail: the walk follows the nodes directly instead of opening each path.
  return walkNode(*AsNode(top.node_), std::string(root), fn);
}

std::shared_ptr<const Tree> MakeTree(std::span<const FileData> files) {
  auto tree = std::make_shared<Tree>();
  for (const FileData& f : files) tree->Add(f);
  return tree;
}

}  // namespace platform::embed
