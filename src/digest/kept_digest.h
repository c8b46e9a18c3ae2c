// The FileDigests the digester keeps, one per image, allocated from slabs of
// their own.
//
//   std::shared_ptr<const digest::FileDigest> d = digest::keepDigest(computed);
//
// A large tree's digests live as long as the process, while the maps around
// them are rebuilt once a second as new digests arrive. From the common heap
// the digests would end up strewn across every page those maps ever used, and
// none of it could go back to the system; in slabs of their own they sit
// densely together, and the pages of the maps a publication drops come free
// whole. A freed slot is used again by the next digest.
#pragma once

#include <memory>

#include "digest/image_digest.h"

namespace digest {

[[nodiscard]] std::shared_ptr<const FileDigest> keepDigest(const FileDigest& digest);

}  // namespace digest
