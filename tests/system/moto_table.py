"""A table in moto's server mode, for the tests of DynamoDB's requests.

    moto_table.py ENDPOINT create TABLE [KEY]   makes TABLE, keyed by the string
                                                KEY (pk when not given)
    moto_table.py ENDPOINT item TABLE PK [KEY]  prints the item whose KEY is PK
                                                as JSON (attributes in
                                                DynamoDB's JSON, by name), or
                                                nothing when there is none
    moto_table.py ENDPOINT put TABLE ITEM       writes ITEM (DynamoDB's JSON)
                                                whole
"""
import json
import sys

import boto3


def main(endpoint, command, table, *args):
    dynamodb = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                            aws_access_key_id="AKIAMOTO", aws_secret_access_key="moto")
    if command == "create":
        key = args[0] if args else "pk"
        dynamodb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                              AttributeDefinitions=[{"AttributeName": key,
                                                     "AttributeType": "S"}],
                              KeySchema=[{"AttributeName": key, "KeyType": "HASH"}])
    elif command == "item":
        pk = args[0]
        key = args[1] if len(args) > 1 else "pk"
        item = dynamodb.get_item(TableName=table, Key={key: {"S": pk}},
                                 ConsistentRead=True).get("Item")
        if item is not None:
            print(json.dumps(item, sort_keys=True, separators=(",", ":")))
    elif command == "put":
        (item,) = args
        dynamodb.put_item(TableName=table, Item=json.loads(item))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
