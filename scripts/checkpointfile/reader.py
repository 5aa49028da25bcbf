"""Reading a checkpoint file without running code it may carry.

A checkpoint is a pickle, and a pickle may name any function for the reader
to call. A training checkpoint also often holds more than weights:
hyper-parameters, task descriptions and loop states, pickled as objects of
the training program's own classes. So the pickle is read with an unpickler
that resolves only the names on an allow-list (the tensor rebuild functions,
the storage types, ordered dictionaries and a few plain values). Any other
name of the training program, the runtime or a library becomes an inert
record of what it is given; a name of Python's own library that is not on
the list (a shell call, exec, an import) has no place in a checkpoint's
data, so the file is refused. Nothing a file names is ever imported or run.

Both of the runtime's file formats are read: the zip archive (data.pkl and
one member per storage) and the older single file (a few small pickles, the
data pickle, then the raw storages). A saved TorchScript program is refused
without being loaded, since loading one runs its code. The bytes unpacked
from a file are held to the file's own size, and every tensor is checked to
lie inside its storage before it is viewed."""

import collections
import io
import os
import pickle
import struct
import sys
import zipfile

import torch


class CheckpointError(Exception):
    """A file that is not read as a checkpoint; the message says why."""


STORAGE_TYPES = {
    "FloatStorage": torch.float32, "DoubleStorage": torch.float64, "HalfStorage": torch.float16,
    "BFloat16Storage": torch.bfloat16, "LongStorage": torch.int64, "IntStorage": torch.int32,
    "ShortStorage": torch.int16, "CharStorage": torch.int8, "ByteStorage": torch.uint8, "BoolStorage": torch.bool,
}

# The older format's header: a magic number and its protocol version.
LEGACY_MAGIC = 0x1950A86A20F9469CFC6C
LEGACY_PROTOCOL = 1001


class _StorageType:
    def __init__(self, dtype):
        self.dtype = dtype
        self.element_size = torch.empty((), dtype=dtype).element_size()


class _Storage:
    """One storage's values as a flat tensor; tensors are views of it."""
    def __init__(self, values):
        self.values = values


def _whole_numbers(values, what):
    if not isinstance(values, (tuple, list)) or any(isinstance(v, bool) or not isinstance(v, int) or v < 0 for v in values):
        raise CheckpointError(f"a tensor's {what} is not a list of whole numbers")
    return tuple(values)


def _rebuild_tensor(storage, offset, size, stride, *_ignored):
    if not isinstance(storage, _Storage):
        raise CheckpointError("a tensor is built from something other than stored data")
    size, stride = _whole_numbers(size, "size"), _whole_numbers(stride, "strides")
    if len(size) != len(stride) or isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
        raise CheckpointError("a tensor's size, strides and offset do not fit together")
    length = storage.values.numel()
    end = offset if 0 in size else offset + sum((n - 1) * s for n, s in zip(size, stride)) + 1
    if end > length:
        raise CheckpointError(f"a tensor of size {size} with strides {stride} from offset {offset} "
                              f"reaches past the end of its storage of {length} values")
    return storage.values.as_strided(size, stride, storage.values.storage_offset() + offset)


def _rebuild_parameter(data, *_ignored):
    return data


def _latin1(text, encoding="latin1"):
    # How the pickle protocol the runtime writes stores a bytes object.
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1"):
        raise CheckpointError("a byte string is stored in an unknown way")
    return text.encode("latin1")


class _Inert:
    """A stand-in for a class or function the file names: it keeps what it
    is given and does nothing else."""
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    def __setstate__(self, state):
        self.state = state

    def __call__(self, *args, **kwargs):
        return type(self)(*args, **kwargs)

    def __setitem__(self, key, value):
        self.__dict__.setdefault("items", {})[key] = value

    def append(self, value):
        self.__dict__.setdefault("values", []).append(value)

    def extend(self, values):
        for value in values:
            self.append(value)


def _inert(module, name):
    return type(f"inert {module}.{name}", (_Inert,), {"named": f"{module}.{name}"})


def _collection(kind):
    """`kind` built only from a list, tuple or dictionary of items, as pickles
    build collections (never from a tensor, which could stand for billions
    of values)."""
    def build(items=()):
        if not isinstance(items, (list, tuple, dict)):
            raise CheckpointError(f"a {kind.__name__} is built from a {type(items).__name__}, which data never does")
        return kind(items)
    return build


def _attribute(owner, name):
    # Newer pickles name an enumeration's member as an attribute of its class.
    if not isinstance(name, str) or not (isinstance(owner, _Inert) or isinstance(owner, type) and issubclass(owner, _Inert)):
        raise CheckpointError(f"it reads an attribute of a {type(owner).__name__}, which data never does")
    return _inert(owner.named, name)()


# Names resolved to working objects.
ALLOWED = {
    ("collections", "OrderedDict"): _collection(collections.OrderedDict),
    ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor,
    ("torch._utils", "_rebuild_tensor"): _rebuild_tensor,
    ("torch._utils", "_rebuild_parameter"): _rebuild_parameter,
    ("torch._utils", "_rebuild_parameter_with_state"): _rebuild_parameter,
    ("torch.torch_version", "TorchVersion"): str,
    ("builtins", "set"): _collection(set),
    ("builtins", "frozenset"): _collection(frozenset),
    ("builtins", "getattr"): _attribute,
    ("_codecs", "encode"): _latin1,
}
ALLOWED.update({("torch", name): _StorageType(dtype) for name, dtype in STORAGE_TYPES.items()})

# Plain values of Python's own library that training programs keep beside
# the weights; they are read as inert records like the program's own objects.
INERT_LIBRARY_VALUES = {
    ("collections", "defaultdict"), ("argparse", "Namespace"), ("copyreg", "_reconstructor"),
    ("builtins", "list"), ("builtins", "dict"), ("builtins", "tuple"), ("builtins", "int"), ("builtins", "float"),
    ("builtins", "str"), ("builtins", "bool"), ("builtins", "bytes"), ("builtins", "complex"), ("builtins", "bytearray"),
    ("builtins", "slice"), ("builtins", "range"), ("builtins", "object"),
    ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"), ("datetime", "timezone"),
    ("pathlib", "PosixPath"), ("pathlib", "PurePosixPath"), ("pathlib", "WindowsPath"), ("pathlib", "PureWindowsPath"),
    ("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"),
}

# Python's own library, with the names older pickles give some of its modules.
LIBRARY_MODULES = frozenset(sys.stdlib_module_names) | {"copy_reg", "exceptions"}


def _resolve(module, name):
    module = "builtins" if module == "__builtin__" else module  # its name in the pickles the runtime writes
    allowed = ALLOWED.get((module, name))
    if allowed is not None:
        return allowed
    if module.split(".")[0] in LIBRARY_MODULES and (module, name) not in INERT_LIBRARY_VALUES:
        raise CheckpointError(f"it names {module}.{name}, which is not data: loading the file the ordinary way "
                              "would call it. It is refused, and nothing in it was run")
    return _inert(module, name)


class _Unpickler(pickle._Unpickler):
    """The pickle reader in Python (not the C one), so that every step that
    could act on an object is in reach: names go through the allow-list,
    stored data through `storage`, and state is set only on records and
    dictionaries (a tensor's state would re-point it at any memory)."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, stream, storage):
        super().__init__(stream)
        self._storage = storage

    def find_class(self, module, name):
        return _resolve(module, name)

    def persistent_load(self, pid):
        if self._storage is None:
            raise CheckpointError("its header refers to stored data")
        return self._storage(pid)

    def _load_build(self):
        target = self.stack[-2] if len(self.stack) > 1 else None
        if not isinstance(target, (_Inert, dict)):
            raise CheckpointError(f"it sets the state of a {type(target).__name__}, which data never does")
        pickle._Unpickler.load_build(self)

    def _load_call(self, load, arguments=-1):
        # Arguments come as a tuple: unpacked from a tensor they could stand
        # for billions of values.
        if not isinstance(self.stack[arguments], (tuple, list)):
            raise CheckpointError(f"it calls something with a {type(self.stack[arguments]).__name__} of arguments, "
                                  "which data never does")
        load(self)

    def _load_extension(self):
        raise CheckpointError("it names objects through the extension registry, which data never does")

    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = lambda self: self._load_call(pickle._Unpickler.load_reduce)
    dispatch[pickle.NEWOBJ[0]] = lambda self: self._load_call(pickle._Unpickler.load_newobj)
    dispatch[pickle.NEWOBJ_EX[0]] = lambda self: self._load_call(pickle._Unpickler.load_newobj_ex, -2)
    for _opcode in (pickle.EXT1, pickle.EXT2, pickle.EXT4):
        dispatch[_opcode[0]] = _load_extension
    del _opcode


def _storage_id(pid):
    """The storage type and key of a storage's persistent id."""
    if not isinstance(pid, tuple) or len(pid) < 5 or pid[0] != "storage" or not isinstance(pid[1], _StorageType):
        if isinstance(pid, tuple) and pid and pid[0] == "module":
            raise CheckpointError("it holds a pickled module with its source code, not weights")
        raise CheckpointError("it refers to stored data of an unknown kind")
    if not isinstance(pid[2], str):
        raise CheckpointError("it refers to stored data by a key that is not a name")
    return pid[1], pid[2]


def _values(data, storage_type):
    if len(data) % storage_type.element_size:
        raise CheckpointError(f"its stored data of {len(data)} bytes is not a whole number of {storage_type.dtype} values")
    if not data:
        return torch.empty(0, dtype=storage_type.dtype)
    return torch.frombuffer(data, dtype=storage_type.dtype)


def _too_large(what, size, budget):
    return CheckpointError(f"{what} would unpack to {size} bytes, more than the {budget} bytes of the file that are left "
                           "for it: the file is damaged or built to exhaust memory")


class _Archive:
    """A zip checkpoint: data.pkl and the storages below one folder. What is
    unpacked, all members together, is at most the file's own size: the
    runtime stores members uncompressed, so a real checkpoint never needs more."""

    def __init__(self, archive, budget):
        self._archive, self._budget = archive, budget
        self._storages = {}

    def read_member(self, name):
        try:
            info = self._archive.getinfo(name)
        except KeyError:
            raise CheckpointError(f"the archive lacks {name}") from None
        if info.file_size > self._budget:
            raise _too_large(name, info.file_size, self._budget)
        data = bytearray()
        with self._archive.open(info) as stream:
            # The declared size may lie: the read itself is held to what is left.
            while len(data) <= self._budget:
                chunk = stream.read(min(1 << 24, self._budget + 1 - len(data)))
                if not chunk:
                    break
                data += chunk
        if len(data) > self._budget:
            raise _too_large(name, len(data), self._budget)
        self._budget -= len(data)
        return data

    def storage(self, prefix, pid):
        storage_type, key = _storage_id(pid)
        if key not in self._storages:
            self._storages[key] = (storage_type, _Storage(_values(self.read_member(f"{prefix}/data/{key}"), storage_type)))
        known_type, storage = self._storages[key]
        if known_type is not storage_type:
            raise CheckpointError(f"its stored data {key} is read as two kinds of values")
        return storage


def _is_torchscript(names):
    for name in names:
        below = name.split("/", 1)[1] if "/" in name else name
        if below.startswith("code/") or below == "constants.pkl":
            return True
    return False


def _read_archive(path, size):
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        if _is_torchscript(names):
            raise CheckpointError("it is a saved TorchScript program, not a checkpoint of weights; it is not loaded, "
                                  "since loading it would run the code it carries")
        pickles = [name for name in names if name.count("/") == 1 and name.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise CheckpointError("the archive holds no single data.pkl")
        prefix = pickles[0][:-len("/data.pkl")]
        reader = _Archive(archive, size)
        data = reader.read_member(pickles[0])
        return _Unpickler(io.BytesIO(data), lambda pid: reader.storage(prefix, pid)).load()


class _LegacyStorages:
    """The older format's storages: made empty while the data pickle is read,
    filled from the raw bytes that follow it. All of them together are at
    most the file's own size."""

    def __init__(self, budget):
        self._budget = budget
        self.roots = {}
        self._views = {}

    def storage(self, pid):
        storage_type, key = _storage_id(pid)
        if key not in self.roots:
            count = pid[4]
            if isinstance(count, bool) or not isinstance(count, int) or count < 0:
                raise CheckpointError("it declares stored data of no whole size")
            size = count * storage_type.element_size
            if size > self._budget:
                raise _too_large(f"stored data {key}", size, self._budget)
            self._budget -= size
            self.roots[key] = (storage_type, _Storage(torch.empty(count, dtype=storage_type.dtype)))
        known_type, root = self.roots[key]
        if known_type is not storage_type:
            raise CheckpointError(f"its stored data {key} is read as two kinds of values")
        view = pid[5] if len(pid) > 5 else None
        if view is None:
            return root
        # A part of a storage, as files of old runtime versions kept them.
        if not isinstance(view, tuple) or len(view) != 3:
            raise CheckpointError("it refers to a part of stored data in an unknown way")
        view_key, offset, count = view
        if view_key not in self._views:
            length = root.values.numel()
            if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in (offset, count)) or offset + count > length:
                raise CheckpointError(f"a part of its stored data {key} reaches past its end of {length} values")
            self._views[view_key] = _Storage(root.values[offset:offset + count])
        return self._views[view_key]


def _read_legacy(path, size):
    with open(path, "rb") as file:
        try:
            magic = _Unpickler(file, None).load()
        except CheckpointError:
            raise
        except Exception:
            magic = None
        if isinstance(magic, bool) or magic != LEGACY_MAGIC:
            raise CheckpointError("it is neither a zip archive nor the runtime's older single-file format")
        if _Unpickler(file, None).load() != LEGACY_PROTOCOL:
            raise CheckpointError("it is in a version of the older single-file format that is not read")
        system = _Unpickler(file, None).load()
        if not isinstance(system, dict) or system.get("little_endian") is not True:
            raise CheckpointError("it was written on a big-endian machine, whose files are not read")
        storages = _LegacyStorages(size)
        content = _Unpickler(file, storages.storage).load()
        keys = _Unpickler(file, None).load()
        if not isinstance(keys, list) or sorted(keys) != sorted(storages.roots):
            raise CheckpointError("its list of stored data does not match what its content refers to")
        for key in keys:
            storage_type, root = storages.roots[key]
            header = file.read(8)
            if len(header) != 8 or struct.unpack("<q", header)[0] != root.values.numel():
                raise CheckpointError(f"its stored data {key} has another size than its content says")
            data = bytearray(file.read(root.values.numel() * storage_type.element_size))
            if len(data) != root.values.numel() * storage_type.element_size:
                raise CheckpointError(f"the file ends inside its stored data {key}")
            root.values.copy_(_values(data, storage_type))
        return content


def read(path):
    """The content of the checkpoint file at `path`: dictionaries, tensors,
    plain values and inert records. Raises CheckpointError with the reason
    when the file is not read."""
    size = os.path.getsize(path)
    try:
        if zipfile.is_zipfile(path):
            return _read_archive(path, size)
        return _read_legacy(path, size)
    except CheckpointError:
        raise
    except Exception as error:  # a damaged file raises many kinds
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise CheckpointError(f"it is damaged ({reason})") from None
