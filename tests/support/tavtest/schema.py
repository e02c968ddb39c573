"""The report schema (tav.proto) for the tests: message classes built by the protobuf
runtime from the descriptors protoc reads from the schema, a report decoded into a plain
dict, and commands encoded as the agent sends them."""

import os
import subprocess
import types

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.message import DecodeError


def load(proto):
    """The schema's messages as attributes of a namespace (schema.Message and the like).
    Each schema gets a descriptor pool of its own, so that two versions of one schema load
    side by side."""
    out = subprocess.run(["protoc", "--descriptor_set_out=/dev/stdout", "--include_imports",
                          "-I", os.path.dirname(proto), proto],
                         check=True, stdout=subprocess.PIPE).stdout
    files = descriptor_pb2.FileDescriptorSet.FromString(out)
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    message_class = getattr(message_factory, "GetMessageClass", factory.GetPrototype)
    schema = types.SimpleNamespace()
    for f in files.file:
        for m in f.message_type:
            name = (f.package + "." if f.package else "") + m.name
            desc = pool.FindMessageTypeByName(name)
            setattr(schema, m.name, message_class(desc))
    return schema


def decode_report(pb, payload):
    """A report as a plain dict: member, header fields and the member's fields. A report
    that the protobuf runtime refuses (it checks that strings are UTF-8) fails the test."""
    try:
        m = pb.Message.FromString(payload)
    except DecodeError as err:
        raise AssertionError("report does not decode (%s): %s" % (err, payload.hex()))
    member = m.WhichOneof("data")
    out = {"member": member, "domain": m.domain, "code": m.code, "time_ms": m.time_ms}
    if member:
        sub = getattr(m, member)
        for f in sub.DESCRIPTOR.fields:
            out[f.name] = getattr(sub, f.name)
    return out


def command_bytes(pb, kind, cmd, type_=0):
    m = pb.Message(domain=1, time_ms=cmd)
    getattr(m, kind).SetInParent()
    getattr(m, kind).type = type_
    return m.SerializeToString()
