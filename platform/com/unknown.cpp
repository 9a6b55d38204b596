/*
 * Tells whether two identifiers match in every field, trailing bytes included.
 */
#include "platform/com/unknown.h"

#include <cstring>

bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
