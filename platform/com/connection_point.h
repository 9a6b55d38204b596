#pragma once
// Connection points: how an object's events reach the sinks that its hosts connect.
//
// CConnectionPoint is the one connection point of an event source: sinks connect with
// Advise (the point holds a reference to each), disconnect with Unadvise, and FireEvent
// calls every connected sink's Invoke in the order they connected, returning when all have
// handled the event. FireEvent may run on any thread and may meet Advise or Unadvise on
// another: it calls a snapshot of the sinks, each held by a reference for the call, and
// holds no lock while a sink runs. The point's own reference count is its owner's.

#include <mutex>
#include <vector>

#include "platform/com/dispatch.h"

inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

class IConnectionPoint : public IUnknown {
  public:
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // The sink must answer QueryInterface for the event interface or IDispatch.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
};

class IConnectionPointContainer : public IUnknown {
  public:
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

class CConnectionPoint : public IConnectionPoint {
  public:
    explicit CConnectionPoint(IUnknown* owner) : owner(owner) {}
    ~CConnectionPoint() override;

    void SetInterface(const IID& events) { eventInterface = events; }

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    void FireEvent(DISPID dispid, const DISPPARAMS& params);
    size_t SinkCount();

  private:
    struct Connection {
        DWORD cookie;
        IDispatch* sink;
    };

    IUnknown* const owner;
    IID eventInterface{};
    std::mutex lock;  // guards the two fields below
    std::vector<Connection> connections;
    DWORD nextCookie = 1;
};
