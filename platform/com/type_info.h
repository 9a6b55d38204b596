#pragma once
// Type information: one table describes an interface's members (number, name, kind,
// parameter and result types). A dispatch implementation invokes from the same table,
// through a thunk per member, so what a caller can learn and what Invoke accepts never
// differ. Tables are immutable once built and safe to read on any thread.

#include <string>
#include <vector>

#include "platform/com/variant.h"

using DISPID = LONG;

// Calls the member on `object` with arguments already converted to the declared types.
// `result->vt` holds the declared result type on entry (VT_EMPTY for none); the thunk
// fills the matching field.
using DispatchThunk = HRESULT (*)(void* object, const VARIANT* args, VARIANT* result);

enum class MemberKind { Method, Property };

struct ParamInfo {
    const char* name;
    VARTYPE type;
};

struct MemberInfo {
    DISPID dispid;
    const char* name;
    MemberKind kind;
    VARTYPE type;  // a method's result type, or a property's type
    std::vector<ParamInfo> params;
    DispatchThunk invoke = nullptr;  // a method, or a property's read
    DispatchThunk put = nullptr;     // a property's write
};

class CTypeInfo {
  public:
    CTypeInfo(std::string name, std::string helpString, std::vector<MemberInfo> members);

    const std::string& Name() const { return name; }
    const std::string& HelpString() const { return helpString; }
    const std::vector<MemberInfo>& Members() const { return members; }

    const MemberInfo* Find(DISPID dispid) const;
    // Without regard to case; null when there is no such member.
    const MemberInfo* FindByName(const char* memberName) const;

  private:
    std::string name;
    std::string helpString;
    std::vector<MemberInfo> members;
};

// IDispatch::Invoke over a table: finds the member, checks the kind against `flags` and the
// argument count, converts every argument to its declared type and calls the thunk.
// DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW
// (with *argError) come back without the member having run.
HRESULT InvokeFromTypeInfo(const CTypeInfo& info, void* object, DISPID dispid, WORD flags,
                           const DISPPARAMS* params, VARIANT* result, UINT* argError);
