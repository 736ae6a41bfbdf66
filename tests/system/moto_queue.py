"""A queue in moto's server mode, for the replay's test against it.

    moto_queue.py ENDPOINT create BODY...   makes a queue holding BODY...,
                                            prints its URL
    moto_queue.py ENDPOINT count URL        prints the messages it holds:
                                            visible, then in flight
"""
import sys

import boto3


def main(endpoint, command, *args):
    sqs = boto3.client("sqs", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="AKIAMOTO", aws_secret_access_key="moto")
    if command == "create":
        url = sqs.create_queue(QueueName="undelivered")["QueueUrl"]
        for body in args:
            sqs.send_message(QueueUrl=url, MessageBody=body)
        print(url)
    elif command == "count":
        (url,) = args
        attributes = sqs.get_queue_attributes(
            QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages",
                                          "ApproximateNumberOfMessagesNotVisible"])["Attributes"]
        print(attributes["ApproximateNumberOfMessages"],
              attributes["ApproximateNumberOfMessagesNotVisible"])
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(*sys.argv[1:])
