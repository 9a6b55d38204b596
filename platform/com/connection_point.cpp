/*
 * Manages the sinks connected to an event source and delivers events to them. Advise stores a
 * counted dispatch pointer under a new cookie, Unadvise removes it by that cookie, and the
 * destructor releases those still connected. The list and the cookie counter are used under the
 * lock, except in the destructor, which must not overlap other calls. Sinks are invoked and
 * released outside the lock, so they may call back into the point.
 */
#include "platform/com/connection_point.h"

CConnectionPoint::~CConnectionPoint() {
    for (const Connection& connection : connections) {
        connection.sink->Release();
    }
}

HRESULT CConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) {
        return E_POINTER;
    }
    *iid = eventInterface;
    return S_OK;
}

HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) {
        return E_POINTER;
    }
    *cookie = 0;
    void* dispatch = nullptr;
    // The event interface is tried first, IDispatch second. The reference from the successful
    // query isn't released here: it becomes the connection's own.
    if (FAILED(sink->QueryInterface(eventInterface, &dispatch)) &&
        FAILED(sink->QueryInterface(IID_IDispatch, &dispatch))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard guard(lock);
    *cookie = nextCookie++;
    connections.push_back(Connection{*cookie, static_cast<IDispatch*>(dispatch)});
    return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        std::lock_guard guard(lock);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->cookie == cookie) {
                sink = it->sink;
                connections.erase(it);
                break;
            }
        }
    }
    if (sink == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    sink->Release();
    return S_OK;
}

void CConnectionPoint::FireEvent(DISPID dispid, const DISPPARAMS& params) {
    // A sink disconnected after this snapshot is taken can still receive the event once.
    std::vector<IDispatch*> sinks;
    {
        std::lock_guard guard(lock);
        for (const Connection& connection : connections) {
            connection.sink->AddRef();
            sinks.push_back(connection.sink);
        }
    }
    for (IDispatch* sink : sinks) {
        DISPPARAMS copy = params;  // a sink may not change what the next one sees
        // The result is ignored, so a sink that returns a failure doesn't keep the event from
        // later ones.
        sink->Invoke(dispid, DISPATCH_METHOD, &copy, nullptr, nullptr);
        sink->Release();
    }
}

size_t CConnectionPoint::SinkCount() {
    std::lock_guard guard(lock);
    return connections.size();
}
