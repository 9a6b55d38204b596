/*
 * Turns a member function pointer, given as a template argument, into a plain function of one
 * fixed signature that a MemberInfo row can store. DispMethod and DispProperty fill the row and
 * instantiate Thunk; Thunk takes the arity from MemberTraits and passes an index sequence to Call,
 * which unpacks the arguments, calls the member and stores its result. No thunk reports a type
 * mismatch, so its caller must first bring args to the declared types and set result->vt.
 */
#pragma once
// Builds type-information rows whose thunks call ordinary C++ member functions, so that a
// dispatch table names each member once with its types:
//
//   DispMethod<COleControl, &CMyCtrl::Play>(7, "Play", VT_BOOL, {{"name", VT_BSTR}})
//
// Argument types map as: const char* <- VT_BSTR; SHORT <- VT_I2; LONG/BOOL <- VT_I4 or
// VT_BOOL; float <- VT_R4; any other pointer <- an address (VT_DISPATCH or VT_BYREF).
// Results: std::string -> VT_BSTR; integers -> VT_I2, VT_I4 or VT_BOOL as declared;
// float -> VT_R4; void -> nothing. The thunk's `object` is a Base*; the member's class
// must derive from Base.

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/type_info.h"

namespace dispatch_thunk {

template <class T>
struct MemberTraits;
// Matches non-const member functions only; a const or noexcept one finds no definition and does
// not compile. Class is the class that declares the member, which for an inherited member is the
// base, not the class named in the row.
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
    using Class = C;
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

template <class T>
T ArgumentAs(const VARIANT& value) {
    // Must precede the general pointer branch, which would otherwise read byref for a string. The
    // pointer refers to the VARIANT's own string, so a member that keeps the text must copy it.
    if constexpr (std::is_same_v<T, const char*>) {
        return value.bstrVal.c_str();
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<T>(value.byref);
    } else if constexpr (std::is_same_v<T, SHORT>) {
        return value.iVal;
    } else if constexpr (std::is_same_v<T, float>) {
        return value.fltVal;
    } else {
        static_assert(std::is_same_v<T, LONG>, "unsupported dispatch argument type");
        // VARIANT_TRUE is -1 in COM, so a boolean is normalised to TRUE or FALSE instead of being
        // passed on as stored.
        if (value.vt == VT_BOOL) {
            return value.boolVal != VARIANT_FALSE ? TRUE : FALSE;
        }
        return value.lVal;
    }
}

template <class R>
void StoreResult(VARIANT* result, R value) {
    if constexpr (std::is_same_v<R, std::string>) {
        result->bstrVal = std::move(value);
    } else if constexpr (std::is_same_v<R, float>) {
        result->fltVal = value;
    } else {
        static_assert(std::is_integral_v<R>, "unsupported dispatch result type");
        // The tag is read here and never set: the same C++ integer can be declared as three
        // VARIANT types, and only the row knows which. A member returning 5 under VT_BOOL yields
        // VARIANT_TRUE.
        if (result->vt == VT_BOOL) {
            result->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        } else if (result->vt == VT_I2) {
            result->iVal = static_cast<SHORT>(value);
        } else {
            result->lVal = static_cast<LONG>(value);
        }
    }
}

template <class Base, auto Method, size_t... I>
HRESULT Call(void* object, const VARIANT* args, VARIANT* result, std::index_sequence<I...>) {
    using Traits = MemberTraits<decltype(Method)>;
    // A void* carries no type, so it must be cast back to the exact Base* it was made from before
    // moving to the member's class. With multiple inheritance the two addresses can differ.
    auto* self = static_cast<typename Traits::Class*>(static_cast<Base*>(object));
    if constexpr (std::is_void_v<typename Traits::Result>) {
        (self->*Method)(ArgumentAs<std::tuple_element_t<I, typename Traits::Args>>(args[I])...);
        (void)result;
    } else {
        StoreResult(result,
                    (self->*Method)(
                        ArgumentAs<std::tuple_element_t<I, typename Traits::Args>>(args[I])...));
    }
    (void)args;
    return S_OK;
}

// For a member taking two arguments the sequence is 0, 1, so Call reads args[0] and args[1]. With
// arity 0 nothing is read and args may be null.
template <class Base, auto Method>
HRESULT Thunk(void* object, const VARIANT* args, VARIANT* result) {
    return Call<Base, Method>(object, args, result,
                              std::make_index_sequence<MemberTraits<decltype(Method)>::arity>{});
}

}  // namespace dispatch_thunk

template <class Base, auto Method, size_t N>
MemberInfo DispMethod(DISPID dispid, const char* name, VARTYPE result,
                      const ParamInfo (&params)[N]) {
    static_assert(N == dispatch_thunk::MemberTraits<decltype(Method)>::arity,
                  "the row names as many parameters as the member takes");
    return MemberInfo{dispid,
                      name,
                      MemberKind::Method,
                      result,
                      std::vector<ParamInfo>(params, params + N),
                      &dispatch_thunk::Thunk<Base, Method>,
                      nullptr};
}

// A separate overload is needed because an array parameter cannot have length zero.
template <class Base, auto Method>
MemberInfo DispMethod(DISPID dispid, const char* name, VARTYPE result) {
    static_assert(dispatch_thunk::MemberTraits<decltype(Method)>::arity == 0,
                  "the row names as many parameters as the member takes");
    return MemberInfo{dispid, name, MemberKind::Method,
                      result, {},   &dispatch_thunk::Thunk<Base, Method>,
                      nullptr};
}

// Both accessors share the row's one type. A Put with one parameter takes the new value from
// args[0]; if it returns void, result is left untouched.
template <class Base, auto Get, auto Put>
MemberInfo DispProperty(DISPID dispid, const char* name, VARTYPE type) {
    return MemberInfo{dispid,
                      name,
                      MemberKind::Property,
                      type,
                      {},
                      &dispatch_thunk::Thunk<Base, Get>,
                      &dispatch_thunk::Thunk<Base, Put>};
}
