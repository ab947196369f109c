#ifndef KSMARTPTR_H
#define KSMARTPTR_H

/// A reference-counted pointer with a plain (non-atomic) count: the hook
/// layer runs on the request thread only. The last holder deletes the data.
template <class T>
class KSmartPtr
{
    struct SmartPtrRef {
        explicit SmartPtrRef(T* data) : m_data(data) {}
        virtual ~SmartPtrRef() { delete m_data; }
        T* m_data;
        int m_refCount = 1;
    };

public:
    KSmartPtr() = default;
    explicit KSmartPtr(T* data) : m_ref(data ? new SmartPtrRef(data) : nullptr) {}
    KSmartPtr(const KSmartPtr& other) : m_ref(other.m_ref)
    {
        if (m_ref)
            ++m_ref->m_refCount;
    }
    KSmartPtr& operator=(const KSmartPtr& other)
    {
        if (m_ref != other.m_ref) {
            DeleteRefCount();
            m_ref = other.m_ref;
            if (m_ref)
                ++m_ref->m_refCount;
        }
        return *this;
    }
    virtual ~KSmartPtr() { DeleteRefCount(); }

    void reset() { DeleteRefCount(); }
    /// Drops this holder's count (the data goes with the last one).
    void DeleteRefCount()
    {
        if (m_ref && --m_ref->m_refCount == 0)
            delete m_ref;
        m_ref = nullptr;
    }
    /// Lets go of the shared data and holds `data` alone.
    void CreateFresh(T* data)
    {
        DeleteRefCount();
        m_ref = data ? new SmartPtrRef(data) : nullptr;
    }

    T* get() const { return m_ref ? m_ref->m_data : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    bool operator!() const { return get() == nullptr; }
    explicit operator bool() const { return get() != nullptr; }
    int refCount() const { return m_ref ? m_ref->m_refCount : 0; }

private:
    SmartPtrRef* m_ref = nullptr;
};

#endif // KSMARTPTR_H
