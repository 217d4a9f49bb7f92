#pragma once
// Owning and callback helpers for the few COM objects the shell holds or hands out.
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace corvantis::win {

// Holds one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  // Takes a new reference of its own.
  static ComPtr retain(T* pointer) {
    ComPtr result;
    result.pointer_ = pointer;
    if (pointer != nullptr) pointer->AddRef();
    return result;
  }
  void reset() {
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }
  // For out-parameters that hand over a reference.
  T** put() {
    reset();
    return &pointer_;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  template <class U>
  ComPtr<U> query(const GUID& iid) const {
    ComPtr<U> result;
    if (pointer_ == nullptr ||
        FAILED(pointer_->QueryInterface(iid, reinterpret_cast<void**>(result.put())))) {
      result.reset();
    }
    return result;
  }

 private:
  T* pointer_ = nullptr;
};

// IUnknown for a heap object of class `Derived` implementing `Interface` (and IUnknown): counted
// references, deleted with the last one.
template <class Derived, class Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  explicit ComObject(const GUID& iid) : iid_(iid) {}
  ~ComObject() = default;

 private:
  GUID iid_;
  std::atomic<ULONG> references_{1};
};

// A COM object implementing one handler interface `Interface` (whose only own method is Invoke)
// by a function.
template <class Interface, class... Args>
class Callback final : public ComObject<Callback<Interface, Args...>, Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  static ComPtr<Interface> make(const GUID& iid, Function function) {
    auto* object = new Callback(iid, std::move(function));
    ComPtr<Interface> result = ComPtr<Interface>::retain(object);
    object->Release();  // the ComPtr holds the only reference now
    return result;
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    return function_ ? function_(args...) : S_OK;
  }

 private:
  friend class ComObject<Callback, Interface>;
  Callback(const GUID& iid, Function function)
      : ComObject<Callback, Interface>(iid), function_(std::move(function)) {}
  ~Callback() = default;

  Function function_;
};

}  // namespace corvantis::win
