"""Another S3 client for delete_bench: fills a prefix, or empties it one
request per key or with multi-object delete requests, printing the seconds
the removal took.

    s3_peer.py fill|delete-each|delete-batch BUCKET PREFIX [COUNT]

Environment: S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (tools/s3server's env file).
"""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import botocore.config
import botocore.session

client = botocore.session.get_session().create_client(
    "s3", endpoint_url="http://" + os.environ["S3_ENDPOINT"], region_name="dc1",
    aws_access_key_id=os.environ["S3_ACCESS_KEY"], aws_secret_access_key=os.environ["S3_SECRET_KEY"],
    config=botocore.config.Config(s3={"addressing_style": "path"}, max_pool_connections=16))
op, bucket, prefix = sys.argv[1], sys.argv[2], sys.argv[3]


def keys():
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            yield o["Key"]


if op == "fill":
    count = int(sys.argv[4])
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda i: client.put_object(Bucket=bucket, Key=f"{prefix}{i:05d}", Body=b"x"), range(count)))
elif op == "delete-each":
    started = time.monotonic()
    for k in list(keys()):
        client.delete_object(Bucket=bucket, Key=k)
    print(f"{time.monotonic() - started:.3f}")
elif op == "delete-batch":
    started = time.monotonic()
    batch = []
    for k in list(keys()):
        batch.append({"Key": k})
        if len(batch) == 1000:
            client.delete_objects(Bucket=bucket, Delete={"Objects": batch, "Quiet": True})
            batch = []
    if batch:
        client.delete_objects(Bucket=bucket, Delete={"Objects": batch, "Quiet": True})
    print(f"{time.monotonic() - started:.3f}")
else:
    sys.exit(f"unknown operation {op}")
