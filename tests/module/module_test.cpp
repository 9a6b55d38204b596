#include <gtest/gtest.h>

#include "platform/window/window.h"
#include "tarvo/tarvo.h"

namespace {

TEST(Module, CreatesTheControlByProgIdThroughItsFactory) {
    ASSERT_EQ(TarvoRegisterClassObjects(), S_OK);
    ASSERT_EQ(TarvoRegisterClassObjects(), S_OK);  // a second call changes nothing
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarvoCtrl);

    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), S_OK);
    auto* dispatch = static_cast<IDispatch*>(object);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a control is alive

    void* typed = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID__DHQMAudio, &typed), S_OK);
    EXPECT_EQ(static_cast<_DHQMAudio*>(typed)->GetIPAddress(), "");
    EXPECT_EQ(static_cast<_DHQMAudio*>(typed)->SetQHMAudio(0, 0, "", ""), 0);
    static_cast<IUnknown*>(typed)->Release();

    void* window = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_IOleWindow, &window), S_OK);
    HWND handle = nullptr;
    EXPECT_EQ(static_cast<IOleWindow*>(window)->GetWindow(&handle), S_OK);
    static_cast<IUnknown*>(window)->Release();
    EXPECT_TRUE(DestroyWindow(handle));
    dispatch->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, ClassObjectAndServerLocks) {
    void* object = nullptr;
    const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(DllGetClassObject(CLSID_TarvoCtrl, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);

    void* control = nullptr;
    EXPECT_EQ(factory->CreateInstance(factory, IID_IDispatch, &control), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &control), E_NOINTERFACE);
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // the refused control is gone again

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    factory->Release();
}

}  // namespace
