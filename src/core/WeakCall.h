#pragma once
// A call of a member function that holds its object weakly: once the object is destroyed, the
// call does nothing. For callbacks handed to objects that may outlive the one they reach.
#include <QPointer>
#include <utility>

template <typename T, typename... Args>
auto weakCall(T* object, void (T::*method)(Args...)) {
  return [guard = QPointer<T>(object), method](Args... args) {
    if (guard) (guard.data()->*method)(std::forward<Args>(args)...);
  };
}
