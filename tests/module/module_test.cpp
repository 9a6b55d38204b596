// The module in a host that links it: its class objects and lock count, the property page
// and the properties verb, the about box, and what the control persists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/module_entry.h"
#include "module/property_page.h"
#include "platform/com/ole_control.h"
#include "platform/ui/presenter.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio.h"

namespace {

// Records every dialog instead of showing it.
class DialogRecorder : public Presenter {
  public:
    // The presenter is set for the whole process, so a recorder has to exist before the dialog it
    // is to catch, and the destructor has to clear the pointer before this local object is gone.
    DialogRecorder() { SetPresenter(this); }
    ~DialogRecorder() override { SetPresenter(nullptr); }
    // Message boxes are answered with OK but leave no entry, so the lists hold only what came
    // through ShowDialog.
    int ShowMessageBox(const std::string&, const std::string&, UINT) override { return IDOK; }
    void ShowDialog(const std::string& name, const std::string& text) override {
        names.push_back(name);
        texts.push_back(text);
    }
    std::vector<std::string> names;
    std::vector<std::string> texts;
};

// A successful query adds a reference that belongs to the caller. Each use below releases it; a
// forgotten one would keep the object alive and make later checks of the module's lock count fail.
template <class Interface>
Interface* Query(IUnknown* object, REFIID iid) {
    void* found = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &found), S_OK);
    return static_cast<Interface*>(found);
}

// A control created by its ProgID through the in-process class table, destroyed (window
// first, as a host does) at the end of the test.
class CreatedControl {
  public:
    // The classes are registered first, because the creation by class id looks them up. The checks
    // are of the non-fatal kind since gtest's ASSERT macros can't be used in a constructor.
    CreatedControl() {
        EXPECT_EQ(TarvoRegisterClassObjects(), S_OK);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), S_OK);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
                  S_OK);
        dispatch = static_cast<IDispatch*>(object);
    }
    // The window handle has to be fetched while the control still exists. The reference in
    // dispatch is given up last, so the control is still there while its window is being
    // destroyed.
    ~CreatedControl() {
        auto* window = Query<IOleWindow>(dispatch, IID_IOleWindow);
        HWND handle = nullptr;
        window->GetWindow(&handle);
        window->Release();
        DestroyWindow(handle);
        dispatch->Release();
    }
    // The one reference this object owns. Tests query further interfaces from it and release
    // those, but not this one.
    IDispatch* dispatch = nullptr;
};

TEST(Module, CreatesTheControlByProgIdThroughItsFactory) {
    ASSERT_EQ(TarvoRegisterClassObjects(), S_OK);
    ASSERT_EQ(TarvoRegisterClassObjects(), S_OK);  // a second call changes nothing
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarvoCtrl);
    ASSERT_EQ(CLSIDFromProgID("TARVO.TarvoPropPage.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarvoPropPage);

    // The starting point for the two checks below: nothing created by an earlier test may still be
    // alive here.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    {
        // The block ends the control's life before the last check; without it the destructor would
        // run only after that check.
        CreatedControl control;
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a control is alive
        // Released inside the block. Otherwise the control would outlive it and the module would
        // still report S_FALSE.
        auto* typed = Query<_DHQMAudio>(control.dispatch, IID__DHQMAudio);
        EXPECT_EQ(typed->GetIPAddress(), "");
        EXPECT_EQ(typed->SetQHMAudio(0, 0, "", ""), 0);
        typed->Release();
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, ClassObjectAndServerLocks) {
    void* object = nullptr;
    const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // An unknown class also has to clear the output pointer, so that a caller who skips the result
    // finds null and no stale address.
    EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(DllGetClassObject(CLSID_TarvoCtrl, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);

    void* control = nullptr;
    // The factory stands in as the outer object simply because it is a non-null IUnknown at hand.
    // Its own methods play no part: an outer object alone is reason for refusal.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IDispatch, &control), CLASS_E_NOAGGREGATION);
    // The class is known but the control doesn't offer this interface, so the creation fails at
    // the query and the output stays null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &control), E_NOINTERFACE);
    EXPECT_EQ(control, nullptr);
    // The factory is still held at this point, so a class object by itself doesn't keep the module
    // loaded; only living objects and server locks count.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // the refused control is gone again

    // Locks have to be paired. With no control alive, the lock alone changes the answer to
    // S_FALSE, and the unlock changes it back.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    factory->Release();
}

TEST(Module, ThePropertyPageIsGeneralWithItsPlaceholderAndNothingToApply) {
    void* object = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_TarvoPropPage, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    void* created = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, &created), S_OK);
    // The page holds its own reference and doesn't need the factory that made it, which the calls
    // below show.
    factory->Release();
    auto* page = static_cast<IPropertyPage*>(created);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a page is alive

    PROPPAGEINFO info;
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.title, "General");
    EXPECT_EQ(info.size.cx, 250);
    EXPECT_EQ(info.size.cy, 62);
    EXPECT_EQ(info.contents, "Tarvo Control has no properties to set on this page.");
    // The page is clean both before and after Apply, and applying nothing still succeeds, so a
    // property frame has no reason to treat it as changed.
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    page->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Module, ThePropertiesVerbShowsTheGeneralPageAndAboutBoxTheAboutDialog) {
    // Declared before the control, so it is destroyed after it and can still take a dialog raised
    // while the control goes away.
    DialogRecorder dialogs;
    CreatedControl control;
    auto* specify = Query<ISpecifyPropertyPages>(control.dispatch, IID_ISpecifyPropertyPages);
    CAUUID pages;
    ASSERT_EQ(specify->GetPages(&pages), S_OK);
    EXPECT_EQ(pages.elems, std::vector<GUID>{CLSID_TarvoPropPage});
    specify->Release();

    auto* object = Query<IOleObject>(control.dispatch, IID_IOleObject);
    EXPECT_EQ(object->DoVerb(OLEIVERB_PROPERTIES), S_OK);
    // The result is a success code with a meaning of its own, not S_OK. The verb opens nothing, as
    // the comparison of the dialog names below shows: it allows exactly two entries.
    EXPECT_EQ(object->DoVerb(-99), OLEOBJ_S_INVALIDVERB);
    object->Release();

    auto* typed = Query<_DHQMAudio>(control.dispatch, IID__DHQMAudio);
    typed->AboutBox();
    typed->Release();

    EXPECT_EQ(dialogs.names, (std::vector<std::string>{"properties", "about"}));
    // The size and the sentence are those the property page reports through GetPageInfo, so a
    // change to the page shows up here as well as in the page's own test.
    EXPECT_EQ(dialogs.texts.at(0),
              "HQMAudio Control Properties\n"
              "[General] 250 x 62 dialog units\n"
              "Tarvo Control has no properties to set on this page.\n"
              "[OK] [Cancel] [Apply]");
    EXPECT_EQ(dialogs.texts.at(1),
              "About Tarvo Control (260 x 55 dialog units)\n"
              "[icon 1]\n"
              "Tarvo Control, Version 1.0\n"
              "Audio client for video recording servers\n"
              "[OK]");
}

TEST(Module, WhatAContainerAsksOfTheControl) {
    CreatedControl control;
    auto* object = Query<IOleObject>(control.dispatch, IID_IOleObject);
    std::string name;
    EXPECT_EQ(object->GetUserType(USERCLASSTYPE_FULL, &name), S_OK);
    EXPECT_EQ(name, "HQMAudio Control");
    DWORD status = 0;
    EXPECT_EQ(object->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    // Containers decide by these flags how to treat the control. Comparing the whole value catches
    // a flag that was added as well as one that was lost.
    EXPECT_EQ(status, 0x20191u);
    object->Release();

    auto* persist = Query<IPersistPropertyBag>(control.dispatch, IID_IPersist);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarvoCtrl);
    persist->Release();
}

TEST(Module, ASavedControlGivesBackItsExtentAndNothingElse) {
    // Held by a reference of the test's own, so the bag survives the first control and can be
    // handed to the second.
    auto* bag = new CPropertyBag;
    {
        CreatedControl first;
        auto* typed = Query<_DHQMAudio>(first.dispatch, IID__DHQMAudio);
        // Address and port are set to something other than empty so that their absence from the
        // bag means they weren't saved, not that there was nothing to save.
        typed->SetIPAddress("10.1.2.3");
        typed->SetdataPort("5001");
        typed->Release();
        auto* object = Query<IOleObject>(first.dispatch, IID_IOleObject);
        const SIZEL size{5000, 2500};
        EXPECT_EQ(object->SetExtent(DVASPECT_CONTENT, &size), S_OK);
        object->Release();
        auto* persist = Query<IPersistPropertyBag>(first.dispatch, IID_IPersistPropertyBag);
        // The first flag marks the control as saved; the second asks for each property, even those
        // at their defaults. The list of names below is therefore the full set the control
        // persists.
        EXPECT_EQ(persist->Save(bag, TRUE, TRUE), S_OK);
        persist->Release();
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : bag->values) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"_ExtentX", "_ExtentY", "_Version"}));
    EXPECT_EQ(bag->values["_Version"].lVal, 0x00010000);

    // Created after the first control is gone, so the extent it reports can only have come through
    // the bag.
    CreatedControl second;
    auto* persist = Query<IPersistPropertyBag>(second.dispatch, IID_IPersistPropertyBag);
    EXPECT_EQ(persist->Load(bag), S_OK);
    persist->Release();
    auto* object = Query<IOleObject>(second.dispatch, IID_IOleObject);
    SIZEL size{};
    EXPECT_EQ(object->GetExtent(DVASPECT_CONTENT, &size), S_OK);
    EXPECT_EQ(size.cx, 5000);
    EXPECT_EQ(size.cy, 2500);
    object->Release();
    auto* typed = Query<_DHQMAudio>(second.dispatch, IID__DHQMAudio);
    // The address and port given to the first control don't travel with it; a page that embeds the
    // control has to set them again after loading.
    EXPECT_EQ(typed->GetIPAddress(), "");
    EXPECT_EQ(typed->GetdataPort(), "");
    typed->Release();
    bag->Release();
}

TEST(Module, DataOfAnotherVersionStillLoadsAndAResetRestoresTheExtent) {
    auto* bag = new CPropertyBag;
    // Differs from the 0x00010000 the control writes itself. Only the width is added, so one load
    // covers both a foreign version and a missing property.
    bag->values["_Version"] = VariantFromI4(0x00000005);
    bag->values["_ExtentX"] = VariantFromI4(700);
    CreatedControl control;
    auto* persist = Query<IPersistPropertyBag>(control.dispatch, IID_IPersistPropertyBag);
    EXPECT_EQ(persist->Load(bag), S_OK);  // conversion of older data is allowed
    auto* object = Query<IOleObject>(control.dispatch, IID_IOleObject);
    SIZEL loaded{};
    object->GetExtent(DVASPECT_CONTENT, &loaded);
    EXPECT_EQ(loaded.cx, 700);
    EXPECT_EQ(loaded.cy, 1323);  // absent: the initial height

    // Called on the same control after the load, so the width has to go from 700 back to 2646; a
    // reset that only filled in missing values would leave 700.
    EXPECT_EQ(persist->InitNew(), S_OK);
    SIZEL reset{};
    object->GetExtent(DVASPECT_CONTENT, &reset);
    EXPECT_EQ(reset.cx, 2646);
    EXPECT_EQ(reset.cy, 1323);
    object->Release();
    persist->Release();
    bag->Release();
}

}  // namespace
