"""A table in moto's server mode, for the tests of DynamoDB's requests.

    moto_table.py ENDPOINT create TABLE    makes TABLE, keyed by the string pk
    moto_table.py ENDPOINT item TABLE PK   prints the item with pk PK as JSON
                                           (attributes in DynamoDB's JSON, by
                                           name), or nothing when there is none
"""
import json
import sys

import boto3


def main(endpoint, command, table, *args):
    dynamodb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                            aws_access_key_id="AKIAMOTO", aws_secret_access_key="moto")
    if command == "create":
        dynamodb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                              AttributeDefinitions=[{"AttributeName": "pk",
                                                     "AttributeType": "S"}],
                              KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}])
    elif command == "item":
        (pk,) = args
        item = dynamodb.get_item(TableName=table, Key={"pk": {"S": pk}},
                                 ConsistentRead=True).get("Item")
        if item is not None:
            print(json.dumps(item, sort_keys=True, separators=(",", ":")))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
