#pragma once
// CTarvoPropPage, the control's one property page, "General": a 250 x 62 dialog page
// holding one line of placeholder text and no input controls, so applying it changes
// nothing. Created by its class factory on the host's thread, which shows it.

#include "platform/com/property_page.h"

inline constexpr CLSID CLSID_TarvoPropPage = {
    0x6D1C4A55, 0x2F0B, 0x4E8A, {0x9C, 0x37, 0x51, 0xA8, 0x0E, 0x44, 0x7B, 0x10}};
inline constexpr const char* kTarvoPropPageProgId = "TARVO.TarvoPropPage.1";

class CTarvoPropPage : public COlePropertyPage {
  public:
    CTarvoPropPage();

  protected:
    void DoDataExchange(CDataExchange* pDX) override;
};
