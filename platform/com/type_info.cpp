/*
 * Looks members up in a type table and invokes them through it. A call goes from the number to the
 * table entry, then the flags choose between method, property read and property write, the
 * arguments are converted into a fresh list, and only then does the member's thunk run. A failure
 * in an earlier step therefore returns before the object is touched.
 */
#include "platform/com/type_info.h"

#include <strings.h>

#include "platform/com/dispatch.h"

CTypeInfo::CTypeInfo(std::string name, std::string helpString, std::vector<MemberInfo> members)
    : name(std::move(name)), helpString(std::move(helpString)), members(std::move(members)) {}

// Searches in table order, so if two entries shared a number the first would win.
const MemberInfo* CTypeInfo::Find(DISPID dispid) const {
    for (const MemberInfo& member : members) {
        if (member.dispid == dispid) {
            return &member;
        }
    }
    return nullptr;
}

const MemberInfo* CTypeInfo::FindByName(const char* memberName) const {
    if (memberName == nullptr) {
        return nullptr;
    }
    for (const MemberInfo& member : members) {
        if (strcasecmp(member.name, memberName) == 0) {
            return &member;
        }
    }
    return nullptr;
}

namespace {

// Converts into a separate list and leaves the caller's arguments unchanged. It stops at the first
// failure: for declared types VT_I4 and VT_I2, a second argument of VT_I4 70000 gives
// DISP_E_OVERFLOW with *argError set to 1. A wrong count leaves *argError alone, as no single
// argument is to blame.
HRESULT ConvertArguments(const std::vector<VARTYPE>& types, const DISPPARAMS* params,
                         std::vector<VARIANT>* converted, UINT* argError) {
    const size_t given = params != nullptr ? params->rgvarg.size() : 0;
    if (given != types.size()) {
        return DISP_E_BADPARAMCOUNT;
    }
    converted->resize(given);
    for (size_t i = 0; i < given; ++i) {
        const HRESULT changed = VariantChangeType(&(*converted)[i], params->rgvarg[i], types[i]);
        if (FAILED(changed)) {
            if (argError != nullptr) {
                *argError = static_cast<UINT>(i);
            }
            return changed;
        }
    }
    return S_OK;
}

// The thunk writes to a local value, so the caller's result changes only on success. A null
// `result` discards the value.
HRESULT Call(DispatchThunk thunk, void* object, VARTYPE resultType,
             const std::vector<VARIANT>& args, VARIANT* result) {
    VARIANT value;
    value.vt = resultType;
    const HRESULT called = thunk(object, args.data(), &value);
    if (SUCCEEDED(called) && result != nullptr) {
        *result = std::move(value);
    }
    return called;
}

}  // namespace

HRESULT InvokeFromTypeInfo(const CTypeInfo& info, void* object, DISPID dispid, WORD flags,
                           const DISPPARAMS* params, VARIANT* result, UINT* argError) {
    const MemberInfo* member = info.Find(dispid);
    if (member == nullptr) {
        return DISP_E_MEMBERNOTFOUND;
    }
    std::vector<VARIANT> args;
    if (member->kind == MemberKind::Property) {
        // A write is tried first when the flags allow both. If the property has no put thunk, the
        // call goes on to the read test below.
        if ((flags & DISPATCH_PROPERTYPUT) != 0 && member->put != nullptr) {
            // The new value is the one argument, converted to the property's own type.
            const HRESULT converted = ConvertArguments({member->type}, params, &args, argError);
            return FAILED(converted) ? converted
                                     : Call(member->put, object, VT_EMPTY, args, nullptr);
        }
        // DISPATCH_METHOD also reads a property, for callers that do not tell the two apart. The
        // empty type list means that passing an argument gives DISP_E_BADPARAMCOUNT.
        if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0 && member->invoke != nullptr) {
            const HRESULT converted = ConvertArguments({}, params, &args, argError);
            return FAILED(converted) ? converted
                                     : Call(member->invoke, object, member->type, args, result);
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    if ((flags & DISPATCH_METHOD) == 0 || member->invoke == nullptr) {
        return DISP_E_MEMBERNOTFOUND;
    }
    std::vector<VARTYPE> types;
    for (const ParamInfo& param : member->params) {
        types.push_back(param.type);
    }
    const HRESULT converted = ConvertArguments(types, params, &args, argError);
    return FAILED(converted) ? converted : Call(member->invoke, object, member->type, args, result);
}
