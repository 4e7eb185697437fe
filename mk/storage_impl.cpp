// The state behind a storage: made empty, with its views found by name.
// Loading it is in load.cpp, committing it in commit.cpp.
#include "mk/storage_impl.h"

#include "mk/aside.h"

namespace mk {

// Stores 1 in two bytes and reads the first byte: a zero there means the high byte comes first, so
// the host is big-endian.
bool HostIsBigEndian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t *>(&probe) == 0;
}

std::shared_ptr<Seq> EmptyRoot(Backing *backing) {
    auto root = std::make_shared<Seq>(backing, std::make_shared<Layout>(), 0);
    const uint8_t none = 0;
    const uint8_t *p = &none;
    root->ParseColumns(1, &p, p);
    return root;
}

StorageImpl::StorageImpl(std::unique_ptr<c4_Strategy> s, int m, bool mem)
    : strategy(std::move(s)), backing(strategy.get()), mode(m), inMemory(mem) {
    backing.bigEndian = HostIsBigEndian();
    root = EmptyRoot(&backing);
}

// Each storage that uses this one as its aside storage is told through its link, so none keeps
// pointing at the state destroyed here.
StorageImpl::~StorageImpl() {
    for (AsideLink *user : asideUsers)
        user->Lost();
}

// Keeps the message in error and returns false, so callers can write return Fail(...).
bool StorageImpl::Fail(const std::string &message) {
    error = message;
    return false;
}

void StorageImpl::DropAside() {
    aside_.reset();
    backing.asideDeclared = false;
    backing.aside.clear();
}

int StorageImpl::FindView(std::string_view name) const {
    int i = root->Find(name);
    // A root property with this name that is not a subview ('V') counts as no view.
    return (i >= 0 && root->field(i).type == 'V') ? i : -1;
}

std::shared_ptr<Seq> StorageImpl::ViewSeq(int index) const {
    if (index < 0 || index >= root->NumProps() || root->field(index).type != 'V') return nullptr;
    // A top-level view is the subview in row 0 of the root, the root's only row.
    return static_cast<SubviewColumn *>(root->column(index))->Get(0);
}

}  // namespace mk
