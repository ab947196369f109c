#ifndef KSMARTPTR_H
#define KSMARTPTR_H

/// A reference-counted owner of one object. The count is a plain integer: a
/// pointer and all its copies stay within one thread.
template <class T>
class KSmartPtr
{
public:
    class SmartPtrRef
    {
    public:
        explicit SmartPtrRef(T* data) : m_data(data), m_refCount(1) {}
        virtual ~SmartPtrRef() { delete m_data; }

        T* GetData() const { return m_data; }
        void IncRef() { ++m_refCount; }
        void DecRef() { --m_refCount; }
        int GetRefCount() const { return m_refCount; }

    private:
        SmartPtrRef(const SmartPtrRef&) = delete;
        SmartPtrRef& operator=(const SmartPtrRef&) = delete;

        T* m_data;
        int m_refCount;
    };

    KSmartPtr() : m_ref(nullptr) {}
    explicit KSmartPtr(T* data) : m_ref(nullptr) { CreateFresh(data); }
    KSmartPtr(const KSmartPtr& other) : m_ref(other.m_ref)
    {
        if (m_ref)
            m_ref->IncRef();
    }
    virtual ~KSmartPtr() { DeleteRefCount(); }

    KSmartPtr& operator=(const KSmartPtr& other)
    {
        if (other.m_ref == m_ref)
            return *this;
        if (other.m_ref)
            other.m_ref->IncRef();
        DeleteRefCount();
        m_ref = other.m_ref;
        return *this;
    }

    void reset(T* data)
    {
        DeleteRefCount();
        CreateFresh(data);
    }

    T* get() const { return m_ref ? m_ref->GetData() : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    bool operator!() const { return get() == nullptr; }
    explicit operator bool() const { return get() != nullptr; }

private:
    void CreateFresh(T* data) { m_ref = new SmartPtrRef(data); }
    void DeleteRefCount()
    {
        if (!m_ref)
            return;
        if (m_ref->GetRefCount() == 1) {
            delete m_ref;
            m_ref = nullptr;
        } else {
            m_ref->DecRef();
            m_ref = nullptr;
        }
    }

    SmartPtrRef* m_ref;
};

#endif // KSMARTPTR_H
