class TestableId:
    """Identity of a reported item; its text is the uid, after its parent's when it has one."""

    __test__ = False

    def __init__(self, uid, parent=None):
        self.uid = uid
        self.parent = parent

    def __str__(self):
        if self.parent is None:
            return str(self.uid)
        parent_uid = getattr(self.parent, "uid", self.parent)
        return "%s.%s" % (parent_uid, self.uid)

    def __repr__(self):
        return "TestableId(%r)" % str(self)

    def __eq__(self, other):
        if isinstance(other, TestableId):
            return str(self) == str(other)
        return NotImplemented

    def __hash__(self):
        return hash(str(self))
